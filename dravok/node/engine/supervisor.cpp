/*
 * A state machine that moves only when Step is called. Without a process, Step leaves the decision
 * to tryStart, which holds back until nextTry_. With one, it lets the engine run or turns a crash
 * or a hang into an entry in restarts_, whose length sets the next pause and, past MaxRestarts,
 * the final gaveUp_. Failed starts add to the same list.
 */
#include "dravok/node/engine/supervisor.h"

#include <algorithm>

#include "base/log.h"

namespace node {

namespace {
// 1 s doubled n - 1 times; the shift is bounded so a long run of failures cannot overflow.
base::Duration doubled(size_t n) {
  size_t shift = std::min<size_t>(n > 0 ? n - 1 : 0, 30);
  return std::chrono::seconds(int64_t{1} << shift);
}
}  // namespace

supervisor::supervisor(startFunc start, base::Clock& clock) : start_(std::move(start)), clock_(clock) {}

int supervisor::Step(bool healthy) {
  if (gaveUp_) return kGaveUp;
  base::Time t = clock_.Now();
  // Comes before the verdict is looked at, since a healthy answer means nothing while no process
  // is held.
  if (!proc_) return tryStart(t);
  if (healthy) {
    failChecks_ = 0;
    upOnce_ = true;
    return kRunning;
  }
  if (proc_->Exited()) {
    if (auto out = proc_->Output()) LastOutput = *out;
    std::string status = proc_->Status();
    if (status.empty()) status = "unknown";
    base::log::Warn("engine exited", {{"status", status}, {"last_output", LastOutput}});
  } else {
    // A starting engine has no time limit here; only a once-healthy one is judged.
    if (!upOnce_) return kRunning;
    if (++failChecks_ < Unhealthy) return kRunning;
    base::log::Warn("engine unresponsive; killing it", {{"failed_checks", failChecks_}});
    proc_->Kill();
  }
  proc_.reset();
  restarts_.push_back(t);
  // Entries are in time order, so all before the first recent one are stale. The one just added
  // has age 0 and stays, so n is at least 1.
  auto keep = std::find_if(restarts_.begin(), restarts_.end(), [&](base::Time e) { return t - e <= Window; });
  restarts_.erase(restarts_.begin(), keep);
  size_t n = restarts_.size();
  if (n <= static_cast<size_t>(std::max(MaxRestarts, 0))) {
    base::Duration pause = std::min(doubled(n), BackoffMax);
    nextTry_ = t + pause;
    base::log::Info("engine will be restarted", {{"in", pause}, {"restart", n}});
    return kWaiting;
  }
  gaveUp_ = true;
  base::log::Error("engine crash-looping; giving up", {{"restarts", n}, {"window", Window}});
  return kGaveUp;
}

int supervisor::tryStart(base::Time t) {
  if (t < nextTry_) return kWaiting;
  auto p = start_();
  if (!p) {
    base::log::Error("engine start failed", {{"err", p.error()}});
    restarts_.push_back(t);
    size_t n = restarts_.size();
    if (n > static_cast<size_t>(std::max(MaxRestarts, 0))) {
      gaveUp_ = true;
      return kGaveUp;
    }
    nextTry_ = t + doubled(n);
    return kWaiting;
  }
  proc_ = std::move(*p);
  failChecks_ = 0;
  upOnce_ = false;
  return kRunning;
}

bool supervisor::Alive() const { return proc_ && !proc_->Exited(); }

// Leaves nextTry_ alone, so a pause that is already pending still delays the next start.
void supervisor::Stop() {
  if (!proc_) return;
  proc_->Kill();
  proc_.reset();
}

void supervisor::Kill() {
  if (proc_) proc_->Kill();
}

}  // namespace node
