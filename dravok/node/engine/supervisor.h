// Keeps one engine alive: starts it, kills one that stops answering after having been
// healthy, restarts a crashed or killed one after a growing pause, and gives up when it
// crashes too often within a window. The caller probes the engine and calls Step once
// per check with the verdict; the supervisor has no thread of its own and no lock.
//
//   node::supervisor sup([&] { return kind.start(l); });
//   for (;;) { if (sup.Step(kind.healthy(stop, base)) == 2) report(sup.LastOutput); }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/node/engine/engine.h"

namespace node {

class supervisor {
 public:
  using startFunc = std::function<base::Result<std::unique_ptr<engineProc>>()>;

  // Running, or not yet judged.
  static constexpr int kRunning = 0;
  // No engine runs now; a start is pending.
  static constexpr int kWaiting = 1;
  // Final: the engine will not be started again.
  static constexpr int kGaveUp = 2;

  explicit supervisor(startFunc start, base::Clock& clock = base::SystemClock());

  // One check with this check's health verdict: kRunning, kWaiting or kGaveUp.
  int Step(bool healthy);
  // True when there is a process and it has not exited.
  bool Alive() const;
  // Kills the current process, if any, and forgets it; records no restart.
  void Stop();
  // Kills the current process, if any, but keeps it: the next Step sees it exited and
  // handles it like a crash (a recorded restart, then a start after the pause).
  void Kill();
  // Whether a process is held (it may have exited).
  bool HasProcess() const { return proc_ != nullptr; }
  // Whether the supervisor has given up for good.
  bool GaveUp() const { return gaveUp_; }
  // The recorded restarts still inside the window, oldest first.
  const std::vector<base::Time>& Restarts() const { return restarts_; }

  int Unhealthy = 3;
  int MaxRestarts = 3;
  base::Duration Window = std::chrono::minutes(5);
  base::Duration BackoffMax = std::chrono::seconds(30);
  // The last output of the most recent engine that exited, when it offered one.
  std::string LastOutput;

 private:
  int tryStart(base::Time t);

  startFunc start_;
  base::Clock& clock_;
  std::unique_ptr<engineProc> proc_;
  int failChecks_ = 0;
  bool upOnce_ = false;
  std::vector<base::Time> restarts_;  // oldest first
  base::Time nextTry_;
  bool gaveUp_ = false;
};

}  // namespace node
