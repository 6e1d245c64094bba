/*
 * Checks the gateway list and its failover transport, from pure functions up to real sockets. The
 * first tests cover version order, address cleaning, the saved file and the order of hosts with
 * tables and a temporary folder. The FailoverTest cases then put different kinds of broken server
 * at address A and a working fake platform at B, send through Failover, and judge by B's request
 * log and the sticky address whether the request moved on. The last tables cover the error kinds
 * and the rewriting of hosts.
 */
#include "client/app/endpoints.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "client/app/test_util.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

using testutil::PKI;

TEST(EndpointsVersion, NewerTable) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  // "1.10.0" against "1.9.9" shows that parts compare as numbers, since as text "10" would sort
  // before "9". The rows with "x", "V1.0", an empty string or an empty part cover versions that
  // collapse to -1.
  const std::vector<Case> cases = {
      {"0.4.0", "0.3.9", true},  {"0.3.9", "0.4.0", false}, {"0.4.0", "0.4.0", false},
      {"v0.4.1", "0.4.0", true}, {"0.4", "0.4.0", false},   {"0.4.0.1", "0.4", true},
      {"1.10.0", "1.9.9", true}, {"0.4.x", "0.0.1", false}, {"0.0.1", "0.4.x", true},
      {"", "0.0.0", false},      {"0.1", "", true},         {"V1.0", "0.1", false},
      {"+1.0", "0.9", true},     {"1..0", "0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(EndpointsClean, Table) {
  const std::vector<std::string> in = {
      "https://A.example.com/",     // kept, lower case, no "/"
      " https://a.example.com ",    // a repeat once cleaned
      "https://b.example.com:8443", // port kept
      "http://c.example.com",       // clear text
      "https://user@d.example.com", // user information
      "https://e.example.com/v1",   // a path
      "https://f.example.com/?x=1", // a query
      "https://",                   // no host
      "not an address",
      "HTTPS://G.example.com",
  };
  // Ten entries go in and three come out, in their original order; the last shows that an
  // upper-case scheme is accepted and rewritten.
  EXPECT_EQ(cleanEndpoints(in), (std::vector<std::string>{"https://a.example.com", "https://b.example.com:8443",
                                                          "https://g.example.com"}));
  EXPECT_TRUE(cleanEndpoints({}).empty());
}

TEST(EndpointsLearn, VersionsAndFile) {
  testutil::TempDir dir;
  const auto file = dir.path() / "endpoints.json";
  auto eps = OpenEndpoints(dir.path(), {"https://default.example.com/"});
  EXPECT_EQ(eps->URLs(), std::vector<std::string>{"https://default.example.com"});
  EXPECT_EQ(eps->Version(), "");
  // Opening only reads; the file first appears when Learn accepts a list.
  EXPECT_FALSE(std::filesystem::exists(file));

  struct Step {
    std::string version;
    std::vector<std::string> urls;
    std::string want_version;
    std::vector<std::string> want_urls;
  };
  // The steps run in order on one object, so each builds on the list left by the one before. The
  // fourth offers 0.5.0 with nothing usable and must leave the version at 0.4.0 as well, or
  // version and list would no longer belong together.
  const std::vector<Step> steps = {
      {"0.4.0", {"https://a.example.com", "http://x.example.com"}, "0.4.0", {"https://a.example.com"}},
      {"0.3.9", {"https://old.example.com"}, "0.4.0", {"https://a.example.com"}},  // older: ignored
      {"0.4.0", {"https://b.example.com"}, "0.4.0", {"https://b.example.com"}},    // equal: replaces
      {"0.5.0", {"http://only-plain.example.com"}, "0.4.0", {"https://b.example.com"}},  // nothing clean
      {"0.5.0", {"https://c.example.com", "https://C.example.com/"}, "0.5.0", {"https://c.example.com"}},
  };
  for (const auto& s : steps) {
    eps->Learn(s.version, s.urls);
    EXPECT_EQ(eps->Version(), s.want_version);
    EXPECT_EQ(eps->URLs(), s.want_urls);
  }
  // Compared as exact text, so the order of the fields and the absence of spaces are part of the
  // check.
  EXPECT_EQ(*base::ReadFile(file), R"({"version":"0.5.0","urls":["https://c.example.com"]})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written through a temporary file beside it, which is gone.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only endpoints.json may remain; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1u);

  // A second open stands for a restart: the saved list must win over the default passed in.
  auto again = OpenEndpoints(dir.path(), {"https://default.example.com"});
  EXPECT_EQ(again->Version(), "0.5.0");
  EXPECT_EQ(again->URLs(), std::vector<std::string>{"https://c.example.com"});
}

TEST(EndpointsOpen, DamagedOrEmptyFilesFallBack) {
  struct Case {
    std::string file;
    std::string want_version;
  };
  // The second file decodes but has no clean address, so its version stays while the list falls
  // back. In the third, urls has the wrong type, the decode fails as a whole, and the version read
  // before it must not survive.
  const std::vector<Case> cases = {
      {"{not json", ""},
      {R"({"version":"0.4.0","urls":["http://plain.example.com"]})", "0.4.0"},
      {R"({"version":"0.4.0","urls":"https://x.example.com"})", ""},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::ofstream(dir.path() / "endpoints.json") << c.file;
    auto eps = OpenEndpoints(dir.path(), {"https://Default.example.com"});
    EXPECT_EQ(eps->URLs(), std::vector<std::string>{"https://default.example.com"}) << c.file;
    EXPECT_EQ(eps->Version(), c.want_version) << c.file;
  }
}

TEST(EndpointsOrder, StickyPrimaryAndStrangers) {
  // An empty path keeps the object in memory only, so nothing is written to disk.
  Endpoints eps("", "", {"https://a.example.com", "https://b.example.com:8443"});
  eps.SetPrimary("https://own.example.com:444/");
  EXPECT_EQ(eps.Primary(), "own.example.com:444");
  EXPECT_EQ(eps.order("a.example.com"), (std::vector<std::string>{"a.example.com", "b.example.com:8443"}));
  // The primary is not in the list, yet it is enough to start failover and comes first as the host
  // asked for.
  EXPECT_EQ(eps.order("own.example.com:444"),
            (std::vector<std::string>{"own.example.com:444", "a.example.com", "b.example.com:8443"}));
  EXPECT_TRUE(eps.order("downloads.example.com").empty());
  EXPECT_TRUE(eps.order("b.example.com").empty());  // the port is part of the host
  eps.worked("b.example.com:8443");
  EXPECT_EQ(eps.Sticky(), "https://b.example.com:8443");
  // The sticky host moves to the front and is not repeated at its place in the list.
  EXPECT_EQ(eps.order("a.example.com"), (std::vector<std::string>{"b.example.com:8443", "a.example.com"}));
  eps.SetPrimary("::not an address");
  EXPECT_EQ(eps.Primary(), "own.example.com:444");

  // With an empty list there is nowhere to fail over to, so even the primary gets no hosts.
  Endpoints none("", "", {});
  none.SetPrimary("https://a.example.com");
  EXPECT_TRUE(none.order("a.example.com").empty());
}

// A TCP listener that closes every connection at once and counts them: a gateway
// address where no TLS server answers.
class Slammer {
 public:
  explicit Slammer(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // The port in the address is 0, so the kernel picks a free one; getsockname then reads it back
    // for addr_.
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = base::StrCat(ip, ":", ntohs(a.sin_port));
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so a stop request is noticed even when no connection
        // arrives.
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          // Counted before the close: the client fails only after the close, so a test that reads
          // the count after its request sees this connection.
          ++accepted;
          ::close(c);
        }
      }
    });
  }
  ~Slammer() {
    thread_.request_stop();
    // The thread must end before the descriptor is closed, or it could poll or accept on a closed
    // or reused number. The jthread would join by itself only after this body, which is too late.
    thread_.join();
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::string addr_;
  std::jthread thread_;
};

// Two https gateways, A on 127.0.0.1 and B on 127.0.0.2, behind one failover transport.
class FailoverTest : public ::testing::Test {
 protected:
  // Only B and the client are made here. eps and failover stay null until Use runs, so each test
  // calls it, or builds its own pair, before sending.
  void SetUp() override {
    // A second loopback address keeps A and B apart by host and not just by port. The client
    // trusts the test CA, so B's handshake succeeds.
    b = std::make_unique<fakeplatform::FakePlatform>(
        fakeplatform::Options{.tls = PKI().Server(), .listen = "127.0.0.2:0"});
    b->AddAccount({.name = "alice", .key = "dravok-k"});
    client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = PKI().anchor});
  }
  // The failover over the list [a, B] with a as the settings' gateway.
  void Use(const std::string& a_addr) {
    a = "https://" + a_addr;
    // The empty path means these tests leave no endpoints.json behind.
    eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{a, b->URL()});
    eps->SetPrimary(a);
    failover = std::make_shared<Failover>(client, eps);
  }
  // Sends the key of the account added in SetUp, so a 200 from B shows that the header survived
  // the move.
  base::Result<net::ClientResponse> Get(const std::string& base, const std::string& path = "/v1/account") {
    net::ClientRequest req{.method = "GET", .url = base + path};
    req.headers.Set("Authorization", "Bearer dravok-k");
    return failover->Do(req);
  }

  std::unique_ptr<fakeplatform::FakePlatform> b;
  std::shared_ptr<net::Client> client;
  std::shared_ptr<Endpoints> eps;
  std::shared_ptr<Failover> failover;
  std::string a;
};

TEST_F(FailoverTest, ConnectFailureMovesOnAndTheWinnerGoesFirst) {
  Use(base::StrCat("127.0.0.1:", testutil::ClosedPort()));
  auto r = Get(a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"tenant":"alice"})");
  ASSERT_EQ(b->Count(), 1u);
  // The Host that B saw must be its own address, not A's, although the request was written for A.
  EXPECT_EQ(b->Log()[0].host, b->Addr());
  EXPECT_EQ(b->Log()[0].authorization, "Bearer dravok-k");
  EXPECT_EQ(eps->Sticky(), b->URL());

  // Streamed replies take the same way.
  net::ClientRequest req{.method = "GET", .url = a + "/v1/account"};
  req.headers.Set("Authorization", "Bearer dravok-k");
  std::string body;
  auto s = failover->Stream(
      req, [](const net::ClientResponse&) { return true; },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(body, R"({"tenant":"alice"})");
  // B is sticky by now, so the stream goes there first and adds exactly one request.
  EXPECT_EQ(b->Count(), 2u);
}

TEST_F(FailoverTest, NoTLSAtAMovesOnThenBIsTriedFirst) {
  Slammer slam("127.0.0.1");
  Use(slam.Addr());
  ASSERT_TRUE(Get(a));
  // One connection at A shows that it was really tried before the request moved to B.
  EXPECT_EQ(slam.accepted.load(), 1);
  ASSERT_TRUE(Get(a));
  EXPECT_EQ(slam.accepted.load(), 1);  // B answered first
  EXPECT_EQ(b->Count(), 2u);
}

// A listener that never accepts: the kernel completes the TCP connect, the TLS handshake
// then waits for ever.
class Staller {
 public:
  // Listening without ever calling accept is enough: the client's connect succeeds and its first
  // TLS message is never answered.
  Staller() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Staller() { ::close(fd_); }
  const std::string& Addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

TEST_F(FailoverTest, AStallInTheHandshakeMovesOnWithinTheRequestsLimit) {
  Staller stall;
  Use(stall.Addr());
  // The connect limit bounds each address's handshake, the healthy one's too: it is
  // generous, so that a slow machine's handshake at B still fits. What counts is that the
  // stalled address is left before the request's own limit.
  failover->connect_limit = std::chrono::seconds(5);
  net::ClientRequest req{.method = "GET", .url = a + "/v1/account"};
  req.headers.Set("Authorization", "Bearer dravok-k");
  // With 5 s for the stalled address, about 25 s of the 30 remain for B. Without a connect limit,
  // A could use up the whole time and the request would fail.
  req.timeout = std::chrono::seconds(30);
  auto r = failover->Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(b->Count(), 1u);
  EXPECT_EQ(eps->Sticky(), b->URL());
}

// A answers, but not with TLS, so the handshake fails and the request itself was not sent; that
// makes it fit to try at B.
TEST_F(FailoverTest, PlainHTTPBehindHTTPSMovesOn) {
  fakeplatform::FakePlatform plain;  // speaks http on 127.0.0.1
  Use(plain.Addr());
  auto r = Get(a);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b->Count(), 1u);
}

TEST_F(FailoverTest, AnyStatusIsSuccessAndAResetAfterTheReadIsNotRetried) {
  // Here A has a proper TLS server, so requests do arrive and the faults below act after the
  // handshake.
  fakeplatform::FakePlatform at_a({.tls = PKI().Server()});
  Use(at_a.Addr());
  at_a.SetFault("GET /v1/account", {.status = 503, .body = "busy"});
  auto r = Get(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(b->Count(), 0u);
  // The 503 came from A, so A counts as reachable and becomes sticky.
  EXPECT_EQ(eps->Sticky(), a);

  // A reads the request and then drops the connection. It may already have acted on it, so a
  // second try at B could do the work twice.
  at_a.SetFault("POST /v1/recover", {.reset = true});
  net::ClientRequest post{.method = "POST", .url = a + "/v1/recover", .body = "{}"};
  post.no_replay = true;
  auto lost = failover->Do(post);
  ASSERT_FALSE(lost);
  EXPECT_FALSE(notSent(lost.error())) << lost.error().message();
  EXPECT_EQ(b->Count(), 0u);
  // Shows that the request did reach A, which is what separates this case from a failed connect.
  EXPECT_EQ(at_a.Log().back().path, "/v1/recover");
}

TEST_F(FailoverTest, OnlyBodiesUpTo8MiBAreReplayed) {
  Use(base::StrCat("127.0.0.1:", testutil::ClosedPort()));
  struct Case {
    size_t size;
    bool reaches_b;
  };
  // The sizes are 8,388,608, 8,388,609 and 9,437,184 bytes: the limit itself still passes, one
  // byte more does not. The first case leaves B sticky, so B would come first in the later ones if
  // failover still applied to them.
  for (const Case c : {Case{kMaxReplayBody, true}, Case{kMaxReplayBody + 1, false}, Case{9u << 20, false}}) {
    SCOPED_TRACE(c.size);
    // The fixture is shared by the three rounds, so the log is emptied to let Count() speak for
    // one round.
    b->ClearLog();
    net::ClientRequest req{.method = "POST", .url = a + "/v1/embeddings", .body = std::string(c.size, 'x')};
    req.headers.Set("Authorization", "Bearer dravok-k");
    auto r = failover->Do(req);
    if (c.reaches_b) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(b->Count(), 1u);
      EXPECT_EQ(b->Log()[0].body.size(), c.size);
    } else {
      ASSERT_FALSE(r);
      // A body over the limit goes straight to A, and the caller gets A's own connect error.
      EXPECT_TRUE(r.error().Is(net::fail::kConnect)) << r.error().message();
      EXPECT_EQ(b->Count(), 0u);
    }
  }
}

TEST_F(FailoverTest, OtherHostsAndPlainHTTPGoStraight) {
  const std::string closed = base::StrCat("127.0.0.1:", testutil::ClosedPort());
  struct Case {
    std::string name;
    std::string primary;  // the settings' gateway
    std::string url;
  };
  // The first URL is for a host that is neither listed nor primary. In the second the host and
  // port are both, so order() would offer B, and only the http scheme keeps the request from
  // moving on.
  const std::vector<Case> cases = {
      {"a download host", "https://" + closed, base::StrCat("https://127.0.0.3:", testutil::ClosedPort("127.0.0.3"))},
      {"a plain http gateway", "http://" + closed, "http://" + closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so no sticky host is carried over and the empty Sticky() below
    // means that worked() was not called.
    eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{"https://" + closed, b->URL()});
    eps->SetPrimary(c.primary);
    failover = std::make_shared<Failover>(client, eps);
    auto r = Get(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(b->Count(), 0u);
    EXPECT_EQ(eps->Sticky(), "");
  }
}

TEST(FailoverNotSent, Kinds) {
  struct Case {
    base::Error e;
    bool not_sent;
  };
  // The second argument is the error's kind, and notSent goes by that alone. The last two carry
  // words typical of TLS failures but no such kind, and must not count.
  const std::vector<Case> cases = {
      {base::Error("x", "dns"), true},
      {base::Error("x", "connect"), true},
      {base::Error("x", "tls"), true},
      {base::Error("x", "sent"), false},
      {base::Error("x", "timeout"), false},
      {base::Error("x", "proxy"), false},
      // The text alone says nothing.
      {base::Error("tls: handshake failure"), false},
      {base::Error("x509: unknown authority"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(notSent(c.e), c.not_sent) << c.e.message() << " " << c.e.kind();
}

TEST(FailoverWithHost, Table) {
  // Only host and port change; path and query stay as they were.
  EXPECT_EQ(*WithHost("https://a.example.com/v1/x?y=1", "b.example.com:8443"), "https://b.example.com:8443/v1/x?y=1");
  EXPECT_EQ(*WithHost("https://a.example.com:1/v1", "[::1]:9"), "https://[::1]:9/v1");
  // The old port 1 must vanish when the new host names none, or the request would go to the wrong
  // port.
  EXPECT_EQ(*WithHost("https://a.example.com:1/v1", "b.example.com"), "https://b.example.com/v1");
  // A port that is not a number and an empty name are both refused, so a bad host gives an error
  // and not a broken URL.
  EXPECT_FALSE(WithHost("https://a.example.com/", "b.example.com:x"));
  EXPECT_FALSE(WithHost("https://a.example.com/", ":80"));
}

}  // namespace
}  // namespace velmor
