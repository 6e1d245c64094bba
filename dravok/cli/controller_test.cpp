#include "dravok/cli/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/time.h"
#include "dravok/cli/periodic.h"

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
// the cap on connections stays below the descriptor limit.
TEST(ControllerServer, ConnectionLimits) {
  const struct {
    size_t open_files, cap;
  } cases[] = {{256, 192}, {20000, 19936}, {100, 50}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_files);
    const net::ServerOptions o = ControllerServerOptions(c.open_files);
    EXPECT_EQ(o.max_connections, c.cap);
    EXPECT_GT(o.header_timeout.count(), 0);
    EXPECT_GT(o.idle_timeout.count(), 0);
    EXPECT_GT(o.body_timeout.count(), 0);
    EXPECT_GT(o.min_body_rate, 0u);
  }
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
