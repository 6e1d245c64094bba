// Failure kinds of the HTTP client against small loopback fixtures, and the default Do
// of a transport.
#include "net/transport.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "net/client.h"
#include "net/ossl.h"
#include "net/server.h"
#include "testing/kit/loopback.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A loopback listener whose accepted connections are handed to a function on a thread.
class RawServer {
 public:
  // Port 0 lets the kernel choose, and getsockname then tells which port it was; the thread starts
  // last, once fd_ listens.
  explicit RawServer(std::function<void(int fd)> on_conn) : on_conn_(std::move(on_conn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see a stop request even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Runs on the one accept thread, so a handler that blocks holds up later connections and
        // the destructor's join. The descriptor is closed here, not by the handler.
        on_conn_(c);
        ::close(c);
      }
    });
  }
  // Joins before closing, as the thread still polls fd_ until it has seen the stop.
  ~RawServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> on_conn_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Reads until the blank line that ends an HTTP head. After 5 seconds of silence, an error or the
// peer's close it returns what it has, which may be incomplete.
std::string ReadHead(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// Reads n bytes or gives up.
std::string ReadN(int fd, size_t n) {
  std::string in;
  char buf[512];
  while (in.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    // Never asks for more than is still missing, so bytes of the next SOCKS message stay in the
    // socket for the next call.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - in.size()), 0);
    if (got <= 0) break;
    in.append(buf, static_cast<size_t>(got));
  }
  return in;
}

// A port nobody listens on: bound, then closed.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A SOCKS5 proxy that answers the greeting with `method` and a connect request with `reply`.
std::function<void(int)> Socks(uint8_t method, uint8_t reply) {
  return [=](int fd) {
    ReadN(fd, 3);
    uint8_t hello[2] = {5, method};
    ::send(fd, hello, 2, MSG_NOSIGNAL);
    // Any method but 0 (no authentication) ends here; returning makes RawServer close the
    // connection.
    if (method != 0) return;
    // Version, command, reserved byte, address type, then the first address byte, which for a host
    // name is its length.
    std::string head = ReadN(fd, 5);
    if (head.size() < 5) return;
    // The name and two port bytes: "gateway.test" is 12 long, so 14 more are read.
    ReadN(fd, static_cast<uint8_t>(head[4]) + 2u);
    uint8_t ans[10] = {5, reply, 0, 1, 0, 0, 0, 0, 0, 0};
    ::send(fd, ans, sizeof ans, MSG_NOSIGNAL);
  };
}

// A self-signed Ed25519 certificate for "gateway.test", written as key and cert PEM files.
struct TLSFiles {
  std::filesystem::path dir, cert, key;
  TLSFiles() {
    dir = std::filesystem::temp_directory_path() / ("transport_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ossl::PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ossl::X509Ptr x(X509_new());
    // Versions count from zero, so 2 is X.509 v3, which extensions need.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), k.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gateway.test"), -1,
                               -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:gateway.test");
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
    // Signing comes last, as the signature covers every field set above. The digest is null
    // because Ed25519 does its own hashing.
    X509_sign(x.get(), k.get(), nullptr);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::ofstream(cert) << ossl::CertToPEM(x.get());
    std::ofstream(key) << ossl::KeyToPEM(k.get());
  }
  ~TLSFiles() { std::filesystem::remove_all(dir); }
};

class TransportKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { WriteText(w, 200, "fine"); });
    plain_ = std::make_unique<Server>(ServerOptions{}, router_.AsService());
    plain_addr_ = *plain_->ListenTCP("127.0.0.1:0");
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_file(ctx_.get(), files_.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_.get(), files_.key.c_str(), SSL_FILETYPE_PEM);
    tls_ = std::make_unique<Server>(ServerOptions{}, router_.AsService());
    tls_port_ = testing::PortOf(*tls_->ListenTLS("127.0.0.1:0", ctx_.get()));
  }
  void TearDown() override {
    plain_->Shutdown(1s);
    tls_->Shutdown(1s);
  }

  // Declared ahead of the servers and so destroyed after them: the files, router and TLS context
  // outlast both.
  TLSFiles files_;
  Router router_;
  ossl::SslCtxPtr ctx_;
  std::unique_ptr<Server> plain_, tls_;
  std::string plain_addr_;
  int tls_port_ = 0;
};

TEST_F(TransportKinds, EachFailureIsTaggedWithItsKind) {
  RawServer reset_after_read([](int fd) {
    ReadHead(fd);
    // Zero linger time makes the close in RawServer send a reset. By then the request has been
    // read, hence kind "sent" and not "connect".
    linger l{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  testing::Latch release;
  RawServer stall([&](int fd) {
    ReadHead(fd);
    release.Wait();
  });
  RawServer socks_refuses(Socks(0, 5));
  // 0xFF tells the client that none of its methods is acceptable, so the connection ends before
  // the second argument is used.
  RawServer socks_wants_password(Socks(0xFF, 0));
  // curl's host:port:address form, which sends the name to loopback without DNS.
  const std::string resolve = "gateway.test:" + std::to_string(tls_port_) + ":127.0.0.1";
  // A DNS label holds at most 63 bytes, and this one has 64.
  const std::string long_label(64, 'a');  // no resolver query can be built for it

  struct Case {
    std::string name;
    std::string url;
    ClientOptions opts;
    std::string kind;
    std::string text;  // part of the message
  };
  std::vector<Case> cases = {
      {"closed port", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", {}, "connect", ""},
      {"unresolvable name", "http://" + long_label + ".invalid/", {}, "dns", ""},
      {"plain HTTP behind https", "https://" + plain_addr_ + "/ok", {}, "tls", "tls: "},
      {"untrusted certificate", "https://gateway.test:" + std::to_string(tls_port_) + "/ok",
       {.resolve = {resolve}}, "tls", "tls: "},
      {"reset after the request was read", "http://" + reset_after_read.addr() + "/", {}, "sent", ""},
      {"stall", "http://" + stall.addr() + "/", {.timeout = 300ms}, "timeout", "timeout: "},
      {"SOCKS refusal", "http://gateway.test/", {.proxy = "socks5h://" + socks_refuses.addr()}, "proxy",
       "SOCKS code 5"},
      {"SOCKS proxy wants a password", "http://gateway.test/", {.proxy = "socks5h://" + socks_wants_password.addr()},
       "proxy", "proxy: "},
      {"SOCKS proxy not running", "http://gateway.test/",
       {.proxy = "socks5h://127.0.0.1:" + std::to_string(ClosedPort())}, "proxy", "proxy: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.opts);
    auto r = client.Do({.url = c.url});
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    // The other kinds in the table fail before a server has the request. A reset or a stall comes
    // after ReadHead has taken it, so a retry could run it twice.
    const bool not_sent = c.kind != "sent" && c.kind != "timeout";
    EXPECT_EQ(NotSent(r.error()), not_sent);
  }
  release.Set();
}

TEST_F(TransportKinds, ExtraCAAndResolveReachANamedLoopbackServer) {
  // The same address fails in the table above as an untrusted certificate; here ca_file makes the
  // self-signed certificate its own trust anchor, and its DNS name matches the address.
  Client client({.resolve = {"gateway.test:" + std::to_string(tls_port_) + ":127.0.0.1"},
                 .ca_file = files_.cert.string()});
  auto r = client.Do({.url = "https://gateway.test:" + std::to_string(tls_port_) + "/ok"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "fine");
}

TEST(TransportCancel, StopTokenEndsTheExchangeAsCanceled) {
  // got holds back the stop until the server has read the request, so the cancel hits an exchange
  // in progress. release keeps the server from closing the connection before Do has returned.
  testing::Latch got, release;
  RawServer stall([&](int fd) {
    ReadHead(fd);
    got.Set();
    release.Wait();
  });
  std::stop_source stop;
  std::jthread stopper([&] {
    got.Wait();
    stop.request_stop();
  });
  Client client;
  auto r = client.Do({.url = "http://" + stall.addr() + "/", .stop = stop.get_token()});
  // Set ahead of the assertions: one that returns early would leave the destructor of stall
  // joining a thread still in Wait.
  release.Set();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fail::kCanceled)) << r.error().message();
  EXPECT_FALSE(NotSent(r.error()));
}

// A transport that streams a fixed body in pieces: Do on top of Stream collects it and
// keeps to the body cap.
class Pieces : public Transport {
 public:
  // Fails with its own error when a callback says stop, an error Do must replace when the cap was
  // the cause.
  base::Result<ClientResponse> Stream(const ClientRequest&, const HeadCallback& on_head,
                                      const BodyCallback& on_body) override {
    ClientResponse head{.status = 201};
    if (!on_head(head)) return base::Err("stopped by callback");
    for (std::string_view p : {"ab", "cd", "ef"})
      if (!on_body(p)) return base::Err("stopped by callback");
    return head;
  }
};

TEST(TransportDo, CollectsStreamedBodyWithinCap) {
  Pieces t;
  auto whole = t.Do({.url = "http://x/"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 201);
  EXPECT_EQ(whole->body, "abcdef");
  // After "ab" and "cd" 4 bytes are kept; "ef" would make 6, over 5, so Do stops. With a cap of 6
  // the same sum is not over, and the body passes.
  auto capped = t.Do({.url = "http://x/", .max_body = 5});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "GET http://x/: response body too large");
  EXPECT_TRUE(t.Do({.url = "http://x/", .max_body = 6}));
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(RequestLocalAddr, IsTheListeningEnd) {
  Router router;
  router.Handle("GET", "/where", [](const Request& req, ResponseWriter& w) { WriteText(w, 200, req.local_addr); });
  Server srv(ServerOptions{}, router.AsService());
  // The port is picked at listen time, so the expected text comes from ListenTCP's result, not a
  // constant.
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  Client client;
  auto r = client.Do({.url = "http://" + *addr + "/where"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, *addr);
  srv.Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace net
