#include "relay/handover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "net/http.h"
#include "net/server.h"
#include "pki/identity.h"
#include "relay/listener.h"
#include "testing/ca/testca.h"
#include "testing/relay/fakerelay.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

int DialTCP(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(hp->second);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A gateway's request: TCP to the relay's client port, the node's TLS inside it, one
// HTTP request; returns the whole response (or the failing step).
std::string GatewayGet(const std::string& relay_client_addr, SSL_CTX* ctx, const std::string& path) {
  int fd = DialTCP(relay_client_addr);
  if (fd < 0) return "connect failed";
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) != 1) {
    out = "tls failed";
  } else {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  ::close(fd);
  return out;
}

TEST(HandOverTest, RelayedRequestReachesTheHandlerWithTheInnerPeer) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  auto gateway = ca.NewIdentity("gateway");
  fakerelay::FakeRelay relay(ca);

  net::Router router;
  router.Handle("GET", "/whoami", [](const net::Request& req, net::ResponseWriter& w) {
    std::string who = "nobody";
    if (!req.peer_certificates.empty()) {
      auto cert = pki::ParseCertDER(req.peer_certificates[0]);
      if (cert)
        if (auto peer = pki::PeerOf(*cert)) who = peer->Role + "/" + peer->ID;
    }
    net::WriteText(w, 200, who + " tls=" + (req.tls ? "yes" : "no") + " from " + req.remote_addr);
  });
  net::Server server(net::ServerOptions{}, router.AsService());
  auto server_ctx = node->ServerConfig(pki::ClientCerts::kRequired).NewContext();
  ASSERT_TRUE(server_ctx) << server_ctx.error().message();
  auto queue = server.AddStreamListener(server_ctx->get());

  std::stop_source stop;
  auto l = ListenVia(stop.get_token(), node, std::make_shared<Fixed>(relay.Addr()), 2);
  std::thread serving([&] { Serve(*l, *queue); });
  ASSERT_TRUE(relay.WaitParked(2));

  auto gw_ctx = testca::ClientContext(*gateway, pki::ExpectID("node", node->Self().ID));
  const std::string want = "gateway/" + gateway->Self().ID + " tls=yes from " + relay.Addr();
  for (int i = 0; i < 3; ++i) {  // more requests than parked connections: the pool refills
    SCOPED_TRACE(i);
    std::string resp = GatewayGet(relay.ClientAddr(), gw_ctx.get(), "/whoami");
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK")) << resp;
    EXPECT_TRUE(resp.ends_with(want)) << resp;
  }
  EXPECT_EQ(relay.Acks(), 3u);

  // A caller without a client certificate gets no answer from the node's server.
  SSL_CTX* anon = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(anon, SSL_VERIFY_NONE, nullptr);
  std::string resp = GatewayGet(relay.ClientAddr(), anon, "/whoami");
  SSL_CTX_free(anon);
  EXPECT_FALSE(resp.starts_with("HTTP/1.1")) << resp;

  l->Close();
  serving.join();
  server.Shutdown(1s);
}

// A queue that refuses every stream, as a server does once it shuts down.
struct RefusingQueue : net::StreamQueue {
  base::Status Push(int fd, std::string) override {
    ::close(fd);
    return base::Err("server closed");
  }
};

TEST(HandOverTest, RefusedHandOverClosesTheConnection) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  fakerelay::FakeRelay relay(ca);
  std::stop_source stop;
  auto l = ListenVia(stop.get_token(), node, std::make_shared<Fixed>(relay.Addr()), 1);
  ASSERT_TRUE(relay.WaitParked(1));
  int client = DialTCP(relay.ClientAddr());
  ASSERT_GE(client, 0);
  auto conn = l->Accept();
  ASSERT_TRUE(conn);
  RefusingQueue q;
  auto st = HandOver(std::move(*conn), q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server closed");
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // the relay saw the node close it
  ::close(client);
}

}  // namespace
}  // namespace relay
