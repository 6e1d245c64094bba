/*
 * Drives the supervisor one Step at a time with fake processes and a fake clock, so that minutes
 * pass without waiting. The harness supplies the start function, and a test steers each process
 * through the state it shares with it: the test changes exited or output, and the next Step
 * reacts. Time moves only through clock.Advance, so a pause must be stepped over before another
 * start can be expected. The bare numbers compared with Step are 0 for running, 1 for waiting and
 * 2 for given up.
 */
#include "dravok/node/engine/supervisor.h"

#include <gtest/gtest.h>

#include "base/log.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace node {
namespace {

using namespace std::chrono_literals;

// A process whose end and output the test decides.
struct fakeState {
  bool exited = false;
  bool killed = false;
  std::optional<std::string> output;
  std::string status;
};

// The state is shared with the test, which can therefore still read killed after the supervisor
// has destroyed the process object.
class fakeProc : public engineProc {
 public:
  explicit fakeProc(std::shared_ptr<fakeState> s) : s_(std::move(s)) {}
  bool Exited() const override { return s_->exited; }
  void Kill() override {
    // Kept apart from exited, so a test can tell a kill from an exit of its own.
    s_->killed = true;
    s_->exited = true;
  }
  std::optional<std::string> Output() const override { return s_->output; }
  std::string Status() const override { return s_->status; }

 private:
  std::shared_ptr<fakeState> s_;
};

// Counts starts, hands out fake processes and fails on demand.
struct harness {
  // Declared before sup, which keeps a reference to it. The start function captures this, so a
  // harness must stay where it was built.
  base::FakeClock clock;
  std::vector<std::shared_ptr<fakeState>> procs;
  int starts = 0;
  bool fail = false;
  supervisor sup{[this]() -> base::Result<std::unique_ptr<engineProc>> {
                   // Counted before the failure branch, so failed attempts are starts too.
                   ++starts;
                   if (fail) return base::Err("no program");
                   procs.push_back(std::make_shared<fakeState>());
                   return std::unique_ptr<engineProc>(std::make_unique<fakeProc>(procs.back()));
                 },
                 clock};
  // Needs one successful start. A failed start adds no process, so this then still names the
  // previous one.
  fakeState& last() { return *procs.back(); }
};

TEST(Supervisor, HealthyVerdictWithoutProcessStillStarts) {
  harness h;
  EXPECT_EQ(h.sup.Step(true), 0);
  EXPECT_EQ(h.starts, 1);
  EXPECT_TRUE(h.sup.Alive());
}

TEST(Supervisor, NeverHealthyButRunningIsNeverJudged) {
  harness h;
  // Until a first healthy verdict upOnce_ stays false, and failed checks are not even counted.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(h.sup.Step(false), 0);
    h.clock.Advance(2s);
  }
  EXPECT_EQ(h.starts, 1);
  EXPECT_FALSE(h.last().killed);
}

TEST(Supervisor, KillsOnlyAfterThreeFailedChecksOfAHealthyEngine) {
  harness h;
  // This step only starts the process; its false verdict is not a failed check.
  h.sup.Step(false);
  EXPECT_EQ(h.sup.Step(true), 0);
  EXPECT_EQ(h.sup.Step(false), 0);
  EXPECT_EQ(h.sup.Step(false), 0);
  EXPECT_EQ(h.sup.Step(true), 0) << "a healthy check resets the count";
  EXPECT_EQ(h.sup.Step(false), 0);
  EXPECT_EQ(h.sup.Step(false), 0);
  EXPECT_FALSE(h.last().killed);
  // The third failure in a row kills the engine and records restart number one, hence the pause of
  // 1 s.
  EXPECT_EQ(h.sup.Step(false), 1);
  EXPECT_TRUE(h.last().killed);
  EXPECT_FALSE(h.sup.Alive());
  // The restart waits out its pause of 1 s.
  EXPECT_EQ(h.sup.Step(false), 1);
  EXPECT_EQ(h.starts, 1);
  h.clock.Advance(1s);
  EXPECT_EQ(h.sup.Step(false), 0);
  EXPECT_EQ(h.starts, 2);
}

// Crashes at the given minutes: the result of the step that sees each one.
std::vector<int> crashesAt(const std::vector<int>& minutes, harness& h) {
  std::vector<int> got;
  base::Time t0 = h.clock.Now();
  for (int m : minutes) {
    // Minutes count from t0, not from the previous crash: {0, 1, 2, 6} advances by 0, 1, 1 and 4.
    h.clock.Advance((t0 + std::chrono::minutes(m)) - h.clock.Now());
    if (!h.sup.Alive()) h.sup.Step(false);  // start (the pause has long passed)
    h.last().exited = true;
    got.push_back(h.sup.Step(false));
  }
  return got;
}

TEST(Supervisor, CrashWindow) {
  struct Case {
    std::vector<int> minutes;
    std::vector<int> want;
  };
  // With a window of 5 minutes, the crash at minute 6 finds minute 0 aged out, and the three
  // entries left are allowed. At minute 4 all four remain, and 4 exceeds MaxRestarts.
  for (const Case& c : std::vector<Case>{{{0, 1, 2, 6}, {1, 1, 1, 1}}, {{0, 1, 2, 4}, {1, 1, 1, 2}}}) {
    harness h;
    EXPECT_EQ(crashesAt(c.minutes, h), c.want) << "crash at minute " << c.minutes.back();
  }
}

TEST(Supervisor, PausesGrowAndStopAtTheBound) {
  harness h;
  // Limit and window are raised so that four crashes do not give up. Doubling alone would pause 1,
  // 2, 4 and 8 s; the bound of 3 s makes that 1, 2, 3 and 3.
  h.sup.MaxRestarts = 10;
  h.sup.Window = 1h;
  h.sup.BackoffMax = 3s;
  for (auto pause : {1s, 2s, 3s, 3s}) {
    ASSERT_EQ(h.sup.Step(false), 0);
    h.last().exited = true;
    ASSERT_EQ(h.sup.Step(false), 1);
    h.clock.Advance(pause - 1ms);
    EXPECT_EQ(h.sup.Step(false), 1) << "restarted before the pause of " << pause.count() << " s";
    // Reaches nextTry_ exactly, which is already late enough, so the Step that opens the next
    // round starts the engine.
    h.clock.Advance(1ms);
  }
}

TEST(Supervisor, FourFailedStartsGiveUpWithPauses) {
  harness h;
  h.fail = true;
  for (auto pause : {1s, 2s, 4s}) {
    EXPECT_EQ(h.sup.Step(false), 1);
    int starts = h.starts;
    h.clock.Advance(pause - 1ms);
    EXPECT_EQ(h.sup.Step(false), 1);
    EXPECT_EQ(h.starts, starts) << "started again before " << pause.count() << " s";
    h.clock.Advance(1ms);
  }
  // The fourth failed start makes four entries, one more than MaxRestarts allows.
  EXPECT_EQ(h.sup.Step(false), 2);
  EXPECT_EQ(h.starts, 4);
}

TEST(Supervisor, AfterGivingUpNothingIsTouched) {
  harness h;
  h.fail = true;
  for (int i = 0; i < 4; ++i) {
    h.sup.Step(false);
    // Longer than the longest pause here (4 s), so each round is a real attempt.
    h.clock.Advance(10s);
  }
  ASSERT_EQ(h.sup.Step(false), 2);
  // A start would succeed from here on, so the unchanged count of 4 shows that the start function
  // is no longer called.
  h.fail = false;
  h.clock.Advance(1h);
  for (bool v : {false, true, false}) EXPECT_EQ(h.sup.Step(v), 2);
  EXPECT_EQ(h.starts, 4);
}

TEST(Supervisor, ExitKeepsOutputUnlessNoneIsOffered) {
  harness h;
  h.sup.Step(false);
  h.last().output = "out of memory";
  h.last().exited = true;
  EXPECT_EQ(h.sup.Step(false), 1);
  EXPECT_EQ(h.sup.LastOutput, "out of memory");
  h.clock.Advance(1s);
  h.sup.Step(false);
  h.last().exited = true;  // offers no output
  h.last().output.reset();
  h.sup.Step(false);
  EXPECT_EQ(h.sup.LastOutput, "out of memory");
}

TEST(Supervisor, StopThenStepStartsAtOnce) {
  harness h;
  h.sup.Step(false);
  h.sup.Stop();
  EXPECT_TRUE(h.last().killed);
  EXPECT_FALSE(h.sup.Alive());
  EXPECT_EQ(h.sup.Step(false), 0);
  EXPECT_EQ(h.starts, 2);
  // A pause from an earlier crash still holds after Stop.
  h.last().exited = true;
  EXPECT_EQ(h.sup.Step(false), 1);
  h.sup.Stop();
  // The clock has not moved since the crash, so its 1 s pause is still pending.
  EXPECT_EQ(h.sup.Step(false), 1);
  EXPECT_EQ(h.starts, 2);
  h.sup.Stop();  // nothing to stop
}

// The log lines the operator reads to tell a crash, a hang and a give-up apart.
TEST(Supervisor, LogsEachTurn) {
  std::vector<std::string> lines;
  base::log::SetSink(base::log::Format::kKeyValue, [&](std::string_view l) { lines.emplace_back(l); });
  harness h;
  h.sup.Step(false);
  h.sup.Step(true);
  for (int i = 0; i < 3; ++i) h.sup.Step(false);  // killed on the third
  h.clock.Advance(1s);
  h.sup.Step(false);
  h.last().output = "CUDA error: out of memory";
  h.last().status = "signal: aborted";
  h.last().exited = true;
  h.sup.Step(false);
  h.fail = true;
  h.clock.Advance(1min);
  h.sup.Step(false);
  h.clock.Advance(1min);
  // The fourth entry after a kill, a crash and a failed start, so the supervisor gives up in this
  // step; the last Step of the test only confirms it.
  h.sup.Step(false);
  // Replaces the sink before lines, which it holds by reference, goes away. It must precede the
  // ASSERT below, which returns from the test when it fails.
  base::log::SetSink(base::log::Format::kText, nullptr);
  const std::vector<std::string> want = {
      "msg=\"engine unresponsive; killing it\" failed_checks=3",
      "msg=\"engine will be restarted\" in=1s restart=1",
      "msg=\"engine exited\" status=\"signal: aborted\" last_output=\"CUDA error: out of memory\"",
      "msg=\"engine will be restarted\" in=2s restart=2",
      "msg=\"engine start failed\" err=\"no program\"",
      "msg=\"engine start failed\" err=\"no program\"",
  };
  ASSERT_EQ(lines.size(), want.size());
  // A substring search, so whatever else a line carries does not matter. The size check above
  // keeps the index valid.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  EXPECT_EQ(h.sup.Step(false), 2) << "the fourth failure within the window gives up";
}

}  // namespace
}  // namespace node
