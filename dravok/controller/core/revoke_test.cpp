// Revoking identities and the revocation feed's long poll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/testkit.h"
#include "net/client.h"
#include "net/recorder.h"
#include "net/server.h"
#include "pki/identity.h"

namespace controller {
namespace {

using testing::TLSController;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

size_t Waiting(Controller& c) {
  Lock held(c.mu);
  return c.revocation.revWake->Waiting();
}

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string Feed(const std::vector<std::string>& ids) {
  if (ids.empty()) return "{\"revoked\":null,\"count\":0}\n";
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
  return "{\"revoked\":[" + list + "],\"count\":" + std::to_string(ids.size()) + "}\n";
}

// One request on a TLS connection of its own, driven from the test thread, so that a
// waiting poll holds no thread of the test either.
class RawRequest {
 public:
  RawRequest(SSL_CTX* ctx, const std::string& url, const std::string& target) {
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok_) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: ctl\r\nConnection: close\r\n\r\n";
    ok_ = SSL_connect(ssl_) == 1 && SSL_write(ssl_, req.data(), static_cast<int>(req.size())) > 0;
  }
  ~RawRequest() { Close(); }
  bool ok() const { return ok_; }
  // Everything the server sends until it closes (or, with a limit, until nothing has come
  // for that long).
  std::string ReadAll(std::chrono::milliseconds quiet = std::chrono::milliseconds::zero()) {
    std::string out;
    char buf[4096];
    for (;;) {
      if (!ssl_) break;
      if (quiet.count() > 0 && SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  // The server has closed the connection (after what was read so far).
  bool Closed() const {
    char c;
    return fd_ >= 0 && ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // Goes away without a word.
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

class FeedTest : public ::testing::Test {
 protected:
  net::ClientResponse Get(const std::string& query) {
    return TLSController::Call(*node_, "GET", f_.url + "/v1/revoked" + query);
  }
  void Revoke(const std::string& id) {
    Lock held(f_.c->mu);
    f_.c->revokeLocked(held, id, "test", "op");
  }

  // One identity may park hundreds of polls here; the server's bounds have a test of
  // their own (FeedBounds).
  TLSController f_{testca::Tiers::kOne, testing::kStaticTokens, net::ServerOptions{.max_waits_per_caller = 1000}};
  std::shared_ptr<pki::Identity> node_ = f_.Holder("node");
};

TEST_F(FeedTest, AnswersAtOnceUnlessAfterIsTheCount) {
  f_.c->RevocationWait = 1h;  // a poll that waited would run into the client's timeout
  EXPECT_EQ(Get("").body, Feed({}));
  const std::string a(32, 'a');
  Revoke(a);
  for (std::string q : {"", "?after=0", "?after=-3", "?after=abc", "?after=1x", "?after=", "?other=1"}) {
    SCOPED_TRACE(q);
    auto r = Get(q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Feed({a}));
  }
}

TEST_F(FeedTest, WaitsOutTheWaitWithTheSameList) {
  // Long enough that the poll is seen parked even on a loaded machine (a wait that ran
  // out first would fail the test, not the code).
  f_.c->RevocationWait = 2s;
  auto poll = std::async(std::launch::async, [&] { return Get("?after=0"); });
  ASSERT_TRUE(Eventually([&] { return Waiting(*f_.c) == 1; }));
  auto r = poll.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Feed({}));
  EXPECT_EQ(Waiting(*f_.c), 0u) << "an answered poll stays in the generation";
  // An "after" above the count waits too (not watched while parked: a short wait will do).
  f_.c->RevocationWait = 200ms;
  auto high = std::async(std::launch::async, [&] { return Get("?after=7"); });
  EXPECT_EQ(high.get().body, Feed({}));
}

TEST_F(FeedTest, RevocationAnswersTheWholeGeneration) {
  f_.c->RevocationWait = 1h;
  std::vector<std::future<net::ClientResponse>> polls;
  for (int i = 0; i < 3; ++i) polls.push_back(std::async(std::launch::async, [&] { return Get("?after=0"); }));
  ASSERT_TRUE(Eventually([&] { return Waiting(*f_.c) == 3; }));
  std::shared_ptr<base::Signal> first;
  {
    Lock held(f_.c->mu);
    first = f_.c->revocation.revWake;
  }
  const std::string a(32, 'a'), b(32, 'b');
  Revoke(a);
  for (auto& p : polls) EXPECT_EQ(p.get().body, Feed({a}));
  EXPECT_TRUE(first->Closed());

  // The next poll waits in the new generation; revoking the same identity again
  // changes nothing and wakes nobody.
  auto next = std::async(std::launch::async, [&] { return Get("?after=1"); });
  ASSERT_TRUE(Eventually([&] { return Waiting(*f_.c) == 1; }));
  std::shared_ptr<base::Signal> second;
  base::Time at;
  {
    Lock held(f_.c->mu);
    second = f_.c->revocation.revWake;
    at = f_.c->revocation.revoked.at(a);
  }
  Revoke(a);
  {
    Lock held(f_.c->mu);
    EXPECT_EQ(f_.c->revocation.revWake, second);
    EXPECT_EQ(f_.c->revocation.revoked.at(a), at);
    EXPECT_EQ(f_.c->revocation.revoked.size(), 1u);
  }
  EXPECT_FALSE(second->Closed());
  EXPECT_EQ(Waiting(*f_.c), 1u);
  Revoke(b);
  EXPECT_EQ(next.get().body, Feed({a, b}));
}

TEST_F(FeedTest, CallerThatLeavesGetsNothingAndIsNotKept) {
  f_.c->RevocationWait = 1h;
  auto ctx = testca::ClientContext(*node_, pki::ExpectRole("controller"));
  RawRequest poll(ctx.get(), f_.url, "/v1/revoked?after=0");
  ASSERT_TRUE(poll.ok());
  ASSERT_TRUE(Eventually([&] { return Waiting(*f_.c) == 1; }));
  poll.Close();
  EXPECT_TRUE(Eventually([&] { return Waiting(*f_.c) == 0; }));
  Revoke(std::string(32, 'c'));
  // The feed still serves those who stay.
  EXPECT_EQ(Get("").body, Feed({std::string(32, 'c')}));
}

TEST_F(FeedTest, HundredsOfParkedPollsHoldNoThreads) {
  f_.c->RevocationWait = 1h;
  auto ctx = testca::ClientContext(*node_, pki::ExpectRole("controller"));
  // One poll first, so the server's threads exist before counting.
  {
    auto warm = Get("");
    ASSERT_EQ(warm.status, 200);
  }
  const size_t before = ThreadCount();
  constexpr int kPolls = 300;
  std::vector<std::unique_ptr<RawRequest>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<RawRequest>(ctx.get(), f_.url, "/v1/revoked?after=0"));
    ASSERT_TRUE(polls.back()->ok()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return Waiting(*f_.c) == kPolls; })) << Waiting(*f_.c);
  const size_t during = ThreadCount();
  EXPECT_LE(during, before + 8) << "threads before " << before << ", with the polls parked " << during;

  const std::string a(32, 'a');
  Revoke(a);
  for (auto& p : polls) {
    const std::string reply = p->ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + Feed({a}))) << reply;
  }
}

// Long polls keep room for everyone else. A poll beyond its bound (one identity's, or all
// of them) gives way, closed without an answer: a node's revocation watcher then backs
// off, instead of polling again at once as it would after an answer. When every
// connection is in a poll, another caller is still answered.
TEST(FeedBounds, PollsBeyondTheirBoundGiveWayAndLeaveRoom) {
  struct Case {
    const char* name;
    net::ServerOptions opts;
    size_t parked;  // polls parked at once at most
  } cases[] = {
      {"one identity's bound", {.max_connections = 16, .max_waits = 100, .max_waits_per_caller = 4}, 4},
      {"bound in all", {.max_connections = 16, .max_waits = 4, .max_waits_per_caller = 100}, 4},
      {"every slot in a poll", {.max_connections = 16, .max_waits = 100, .max_waits_per_caller = 100}, 16},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSController f(testca::Tiers::kOne, testing::kStaticTokens, tc.opts);
    f.c->RevocationWait = 1h;
    auto node = f.Holder("node");
    auto ctx = testca::ClientContext(*node, pki::ExpectRole("controller"));
    constexpr int kPolls = 24;  // more than the connection cap
    std::vector<std::unique_ptr<RawRequest>> polls;
    // One after the other: each is parked (or has pushed an older one out) before the next
    // comes, so none is still in its handshake when room is needed.
    for (int i = 0; i < kPolls; ++i) {
      polls.push_back(std::make_unique<RawRequest>(ctx.get(), f.url, "/v1/revoked?after=0"));
      ASSERT_TRUE(polls.back()->ok()) << "poll " << i << " found no room";
      const size_t want = std::min<size_t>(i + 1, tc.parked);
      ASSERT_TRUE(Eventually([&] { return Waiting(*f.c) == want; })) << i << ": " << Waiting(*f.c);
      // Past a bound the oldest poll still parked is closed now, unanswered. (At a full cap
      // the count is reached while the poll giving way is still counted, so the next poll
      // may come before the newest one's request is read; that newest connection is then
      // the quiet one that gives way, not the oldest poll. Which poll goes is not fixed
      // there: only the room is checked for that row.)
      if (tc.parked < tc.opts.max_connections && i >= static_cast<int>(tc.parked)) {
        auto& gone = *polls[i - tc.parked];
        EXPECT_EQ(gone.ReadAll(std::chrono::seconds(10)), "") << "poll " << i - tc.parked << " was answered";
        EXPECT_TRUE(gone.Closed()) << "poll " << i - tc.parked << " still holds its connection";
      }
    }
    // Another caller still gets in.
    auto probe = TLSController::Call(*f.Holder("operator"), "GET", f.url + "/v1/revoked");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, Feed({}));
  }
}

TEST_F(FeedTest, RevokeRequests) {
  auto op = f_.Holder("operator");
  const std::string ctl_id = f_.c->tlsID->Self().ID;
  struct Case {
    std::string what, body;
    int status;
    std::string reply;
  };
  const std::string ok_id(32, '7');
  const std::vector<Case> cases = {
      {"not json", "revoke it", 400, "need a 32-hex-digit identity ID\n"},
      {"31 characters", R"({"id":")" + std::string(31, '1') + "\"}", 400, "need a 32-hex-digit identity ID\n"},
      {"33 characters", R"({"id":")" + std::string(33, '1') + "\"}", 400, "need a 32-hex-digit identity ID\n"},
      {"no id", R"({"reason":"x"})", 400, "need a 32-hex-digit identity ID\n"},
      {"the operator itself", R"({"id":")" + op->Self().ID + "\"}", 400, "an operator cannot revoke itself\n"},
      {"the controller", R"({"id":")" + ctl_id + "\"}", 400, "the controller cannot revoke itself\n"},
      {"any 32 characters", R"({"id":")" + ok_id + R"(","reason":"stolen laptop"})", 204, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = TLSController::Call(*op, "POST", f_.url + "/v1/revoke", tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
  }
  Lock held(f_.c->mu);
  EXPECT_EQ(f_.c->revocation.revoked.size(), 1u);
  EXPECT_TRUE(f_.c->revocation.revoked.contains(ok_id));
  EXPECT_TRUE(f_.c->tlsID->Revoked(ok_id));
}

// A writer that cannot park (handler tests use one) waits on the calling thread.
TEST(FeedWithoutParking, WaitsOnTheThreadAndIsWoken) {
  auto c = NewController({});
  auto poll = [&] {
    net::Request req;
    req.query = {{"after", "0"}};
    net::ResponseRecorder w;
    c->revokedList(req, w);
    return w.body;
  };
  c->RevocationWait = 50ms;
  EXPECT_EQ(poll(), Feed({}));
  c->RevocationWait = 1h;
  auto waiting = std::async(std::launch::async, poll);
  ASSERT_TRUE(Eventually([&] { return Waiting(*c) == 1; }));
  const std::string id(32, 'w');
  {
    Lock held(c->mu);
    c->revokeLocked(held, id, "test", "");
  }
  EXPECT_EQ(waiting.get(), Feed({id}));
}

TEST(Revoke, FreesTheNodeAndItsPipeline) {
  base::FakeClock clock(testing::T0());
  auto c = testing::NewTestController(clock);
  const std::string head(32, 'h'), w1(32, '1'), w2(32, '2'), other(32, 'o');
  for (const auto& id : {head, w1, w2, other}) {
    c->idents.nodes[id] = wire::Descriptor{};
    c->placement.seen[id] = clock.Now();
  }
  wire::Assignment ha;
  ha.Model = "big";
  ha.Role = "head";
  ha.Workers = {w1, w2};
  wire::Assignment wa;
  wa.Model = "big";
  wa.Role = "rpc";
  wa.Head = head;
  wire::Assignment oa;
  oa.Model = "small";
  c->placement.assigned = {{head, ha}, {w1, wa}, {w2, wa}, {other, oa}};
  wire::CatalogModel small, big;
  small.Name = "small";
  small.Replicas = 1;
  big.Name = "big";
  big.Replicas = 1;
  big.Split = 2;
  c->Catalog = {small, big};
  c->placement.migrating = {{std::string(32, 'x'), head}, {head, std::string(32, 'y')}, {std::string(32, 'z'), other}};

  Lock held(c->mu);
  c->revokeLocked(held, head, "compromised", "op");
  EXPECT_EQ(c->placement.assigned.size(), 1u);
  EXPECT_TRUE(c->placement.assigned.contains(other));
  EXPECT_FALSE(c->idents.nodes.contains(head));
  EXPECT_FALSE(c->placement.seen.contains(head));
  EXPECT_TRUE(c->idents.nodes.contains(w1));
  EXPECT_EQ(c->placement.migrating, (std::map<std::string, std::string>{{std::string(32, 'z'), other}}));
  EXPECT_EQ(c->revocation.revoked.at(head), testing::T0());
}

TEST(Revoke, WithoutTheCA) {
  auto c = NewController({});
  auto router = c->Handler();
  net::Server srv(net::ServerOptions{}, router->AsService());
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const std::string base = "http://" + *addr;
  net::Client client;
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const std::string id(32, 'd');
  const std::vector<Case> cases = {
      {"POST", "/v1/renew", "", 404, "enrollment disabled\n"},
      {"POST", "/v1/enroll", "{}", 404, "enrollment disabled\n"},
      {"POST", "/v1/relays", R"({"addr":"r:1"})", 404, "relay registry needs mTLS\n"},
      {"GET", "/v1/relays", "", 404, "relay registry needs mTLS\n"},
      {"GET", "/v1/revoked", "", 200, Feed({})},
      {"POST", "/v1/revoke", R"({"id":")" + id + "\"}", 204, ""},
      {"GET", "/v1/revoked?after=0", "", 200, Feed({id})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = client.Do({.method = tc.method, .url = base + tc.path, .body = tc.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.reply);
  }
  srv.Shutdown(0ms);
}

}  // namespace
}  // namespace controller
