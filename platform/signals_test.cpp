#include "platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

TEST(StopOnSignals, TermRequestsStop) {
  std::stop_token tok = StopOnSignals();
  EXPECT_FALSE(tok.stop_requested());
  EXPECT_EQ(StopSignal(), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);  // the process lives on: the handler takes it
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  // Bounded so a broken handler fails the test instead of hanging it.
  cv.wait_for(l, tok, std::chrono::seconds(10), [] { return false; });
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_EQ(StopSignal(), SIGTERM);
  EXPECT_TRUE(StopOnSignals().stop_requested());  // the same source
}

TEST(IsTerminal, PipesAndFilesAreNotTerminals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTerminal(p[0]));
  EXPECT_FALSE(IsTerminal(p[1]));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(IsTerminal(-1));
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    EXPECT_TRUE(IsTerminal(slave));
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace platform
