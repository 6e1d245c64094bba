/*
 * Checks the hand-over from relay connection to HTTP server, first end to end and then piece by
 * piece. The first test sends real TLS requests through a fake relay, a listener and a server, and
 * looks at what the handler sees. The others replace the server's queue with stubs, one that
 * refuses streams and one that holds them open, to check that refused connections are closed and
 * that slots of the limit come back.
 */
#include "relay/handover.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/server.h"
#include "pki/identity.h"
#include "relay/listener.h"
#include "testing/ca/testca.h"
#include "testing/relay/fakerelay.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Uses only the port of addr and always connects to 127.0.0.1. Returns -1 when the connection
// fails.
int DialTCP(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(hp->second);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A read that gets nothing for 10 seconds fails, so a stalled hand-over ends the test instead of
  // hanging it.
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
    // The request asks for Connection: close, so reading until the stream ends collects the whole
    // response without parsing its length.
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
  // Replies with what the server knows of its caller, for example "gateway/<id> tls=yes from
  // <address>", so one string shows the certificate, the TLS state and the address label together.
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
  // The certificate is the gateway's, since its TLS runs through to the node, but the address is
  // the relay's, because HandOver labels the stream with the relay connection's remote address.
  const std::string want = "gateway/" + gateway->Self().ID + " tls=yes from " + relay.Addr();
  for (int i = 0; i < 3; ++i) {  // more requests than parked connections: the pool refills
    SCOPED_TRACE(i);
    std::string resp = GatewayGet(relay.ClientAddr(), gw_ctx.get(), "/whoami");
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK")) << resp;
    EXPECT_TRUE(resp.ends_with(want)) << resp;
  }
  // One ACK per request. This is checked before the anonymous caller below, whose connection could
  // add another.
  EXPECT_EQ(relay.Acks(), 3u);

  // A caller without a client certificate gets no answer from the node's server.
  SSL_CTX* anon = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(anon, SSL_VERIFY_NONE, nullptr);
  // The test looks at the response and not the handshake: under TLS 1.3 a client can finish
  // SSL_connect before the server rejects its missing certificate.
  std::string resp = GatewayGet(relay.ClientAddr(), anon, "/whoami");
  SSL_CTX_free(anon);
  EXPECT_FALSE(resp.starts_with("HTTP/1.1")) << resp;

  // Closing the listener makes Accept fail, which ends Serve. Without it the join would wait
  // forever.
  l->Close();
  serving.join();
  server.Shutdown(1s);
}

// A queue that refuses every stream, as a server does once it shuts down.
struct RefusingQueue : net::StreamQueue {
  // Closes fd itself because HandOver gives up that end even when Push fails.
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
  // A result of 0 is an orderly end of stream; a timeout would give -1 and fail the test.
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // the relay saw the node close it
  ::close(client);
}

// A relay connection over one end of a socket pair; the test holds the other end as the
// relay's side.
class PairConn : public Conn {
 public:
  explicit PairConn(int fd) : fd_(fd) {}
  ~PairConn() override { Close(); }
  // Returns 0 when the other side has shut down, which the copy loop takes as the end.
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return base::Err(std::string(kErrClosed));
    return static_cast<size_t>(n);
  }
  base::Status Write(std::string_view data) override {
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
      return base::Err(std::string(kErrClosed));
    return base::Ok();
  }
  void SetDeadline(std::optional<base::Time>) override {}
  void SetReadDeadline(std::optional<base::Time>) override {}
  bool HasDeadline() const override { return false; }
  void Close() override {
    // Both copies may end at the same moment and the destructor calls this again, so the flag
    // under the mutex makes repeated calls harmless.
    std::lock_guard l(mu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
  }
  std::string RemoteAddr() const override { return "pair"; }

 private:
  int fd_;
  std::mutex mu_;
  bool closed_ = false;
};

// Keeps what it is handed so the copies stay busy.
struct KeepingQueue : net::StreamQueue {
  base::Status Push(int fd, std::string) override {
    // Holding the descriptor open matters: if it were closed, the copies would read end of stream,
    // finish and free their slots before the limit is tested.
    fds.push_back(fd);
    return base::Ok();
  }
  ~KeepingQueue() override {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

TEST(HandOverTest, ConnectionsPastTheLimitAreClosed) {
  HandOverLimit limit(2);
  KeepingQueue q;
  struct Pair {
    int relay_side;
    std::unique_ptr<Conn> conn;
  };
  std::vector<int> relay_sides;
  auto make = [&] {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    timeval tv{10, 0};
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Remembered apart from the Pair so that the end of the test can shut down and close every
    // relay side, including that of the refused connection.
    relay_sides.push_back(sv[1]);
    return Pair{sv[1], std::make_unique<PairConn>(sv[0])};
  };
  auto first = make(), second = make(), third = make();
  ASSERT_TRUE(HandOver(std::move(first.conn), q, limit));
  ASSERT_TRUE(HandOver(std::move(second.conn), q, limit));
  EXPECT_EQ(limit.active(), 2u);
  // Two slots are taken, so this call sees a count of 2 against a limit of 2. It gives its own
  // increment back and closes the connection.
  auto st = HandOver(std::move(third.conn), q, limit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay hand-over: too many relayed connections");
  char c;
  EXPECT_EQ(::recv(third.relay_side, &c, 1, 0), 0);  // closed, not left hanging
  // The bridges copy: bytes from the relay side reach the server's end.
  ASSERT_EQ(::send(first.relay_side, "x", 1, MSG_NOSIGNAL), 1);
  // Descriptors are kept in hand-over order, so fds[0] is the server's end of the first
  // connection.
  ASSERT_EQ(q.fds.size(), 2u);
  ASSERT_EQ(::recv(q.fds[0], &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  ::shutdown(first.relay_side, SHUT_RDWR);  // the relay drops the first connection
  // Its slot comes back once both copies have ended.
  bool freed = false;
  // The copies run on detached threads that cannot be joined, so the count is polled, for at most
  // 1000 rounds of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !freed; ++i) {
    freed = limit.active() < 2;
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
  // The freed slot must be usable again, not just counted as free.
  auto fourth = make();
  EXPECT_TRUE(HandOver(std::move(fourth.conn), q, limit));
  // Shutting down the relay sides ends the remaining copies. The loop after it gives them time to
  // release their bridges before the descriptors are closed.
  for (int fd : relay_sides) ::shutdown(fd, SHUT_RDWR);
  for (int i = 0; i < 1000 && limit.active() > 0; ++i) std::this_thread::sleep_for(10ms);
  for (int fd : relay_sides) ::close(fd);
}

}  // namespace
}  // namespace relay
