#include "dravok/cli/controller.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"
#include "dravok/cli/periodic.h"
#include "net/router.h"
#include "net/server.h"
#include "testing/kit/loopback.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

TEST(ControllerListen, LoopbackDecision) {
  const struct {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:18000", true},  {"127.8.9.10:1", true},    {"[::1]:1", true},
      {"localhost:18000", true},  {"LocalHost:2", true},     {":18000", false},
      {"0.0.0.0:1", false},       {"[::]:1", false},         {"10.0.0.1:18000", false},
      {"128.0.0.1:1", false},     {"example.com:443", false},
      {"127.0.0.1", false},       {"", false},               {"[::1:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackListen(c.addr), c.loopback) << c.addr;
}

// Connections that send no request or stop sending a body keep the server's limits, and
// the cap on connections follows the open-file limit: raised while the controller runs, the
// limit at start is no ceiling. Each connection is quiet after its answer, so a cap still
// fixed at start (192 for 256 files) would close the oldest of them as more come.
TEST(ControllerServer, ConnectionCapFollowsARaisedLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 1024) GTEST_SKIP() << "hard open-file limit below 1024";
  rlimit r = old;
  r.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  const net::ServerOptions o = ControllerServerOptions();
  EXPECT_GT(o.header_timeout.count(), 0);
  EXPECT_GT(o.idle_timeout.count(), 0);
  EXPECT_GT(o.body_timeout.count(), 0);
  EXPECT_GT(o.min_body_rate, 0u);
  net::Router router;
  router.Handle("GET", "/ok", [](const net::Request&, net::ResponseWriter& w) { w.Write("ok"); });
  net::Server server(o, router.AsService());
  auto addr = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  const int port = net::testing::PortOf(*addr);
  // Raised before the first connection, so the server's first look already sees it.
  r.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
  constexpr int kConns = 240;  // beyond 256 - 64, within 1024 - 64
  constexpr std::string_view kGet = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<net::testing::RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<net::testing::RawConn>(port));
    auto& c = *conns.back();
    ASSERT_TRUE(c.ok() && c.Send(kGet)) << i;
    ASSERT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos) << i;
    c.Consume();
  }
  int closed = 0;
  for (auto& c : conns) {
    if (!c->Send(kGet) || c->ReadUntil("ok").find("200 OK") == std::string::npos) ++closed;
  }
  conns.clear();
  server.Shutdown(1s);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(closed, 0) << "connections were closed below the raised limit's cap";
}

// Counts passes and lets the test wait for a number of them.
class Passes {
 public:
  void Add(base::Time at) {
    std::lock_guard l(mu_);
    at_.push_back(at);
    cv_.notify_all();
  }
  std::vector<base::Time> At() {
    std::lock_guard l(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Time> at_;
};

TEST(ControllerPeriodic, RunsOnEveryPeriodAndNotBefore) {
  base::FakeClock clock;
  const base::Time start = clock.Now();
  Passes passes;
  Periodic p(clock, 5s, [&] { passes.Add(clock.Now()); });
  clock.WaitForSleepers(1);
  clock.Advance(4s);
  clock.WaitForSleepers(1);
  EXPECT_TRUE(passes.At().empty());
  clock.Advance(1s);
  clock.WaitForSleepers(1);
  clock.Advance(5s);
  clock.WaitForSleepers(1);
  EXPECT_EQ(passes.At(), (std::vector<base::Time>{start + 5s, start + 10s}));
}

TEST(ControllerPeriodic, TicksMissedInALongPassMakeOneImmediatePass) {
  base::FakeClock clock;
  const base::Time start = clock.Now();
  Passes passes;
  int calls = 0;
  Periodic p(clock, 5s, [&] {
    passes.Add(clock.Now());
    // The first pass lasts 12 s: the ticks at 10 s and 15 s fall due while it runs.
    if (calls++ == 0) clock.Advance(12s);
  });
  clock.WaitForSleepers(1);
  clock.Advance(5s);
  clock.WaitForSleepers(1);
  EXPECT_EQ(passes.At(), (std::vector<base::Time>{start + 5s, start + 17s}));
  // The schedule goes on at 20 s, not 22 s.
  clock.Advance(3s);
  clock.WaitForSleepers(1);
  EXPECT_EQ(passes.At().size(), 3u);
  EXPECT_EQ(passes.At().back(), start + 20s);
}

TEST(ControllerPeriodic, StopsWhileWaiting) {
  base::FakeClock clock;
  Passes passes;
  {
    Periodic p(clock, 5s, [&] { passes.Add(clock.Now()); });
    clock.WaitForSleepers(1);
  }
  clock.Advance(10s);
  EXPECT_TRUE(passes.At().empty());
}

}  // namespace
}  // namespace cli
