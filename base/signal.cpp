/*
 * Guards one closed flag and a map of callbacks with a mutex, and runs callbacks only after
 * releasing it, so a callback may call back into the same signal.
 */
#include "base/signal.h"

namespace base {

uint64_t Signal::Subscribe(std::function<void()> fn) {
  std::unique_lock l(mu_);
  if (!closed_) {
    // Numbers start at 1, which leaves 0 free to mean "already closed".
    fns_.emplace(++next_, std::move(fn));
    return next_;
  }
  l.unlock();
  fn();
  return 0;
}

void Signal::Cancel(uint64_t id) {
  // Declared before the lock, so it is destroyed after the unlock and the callback's captures are
  // not torn down under mu_.
  std::function<void()> dropped;
  std::lock_guard l(mu_);
  if (auto it = fns_.find(id); it != fns_.end()) {
    dropped = std::move(it->second);
    fns_.erase(it);
  }
}

size_t Signal::Waiting() const {
  std::lock_guard l(mu_);
  return fns_.size();
}

void Signal::Close() {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // Once swapped out, a callback can no longer be cancelled and will run. The map's order makes
    // that the order of subscription.
    fns.swap(fns_);
    cv_.notify_all();
  }
  for (auto& [id, fn] : fns) fn();
}

bool Signal::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool Signal::WaitFor(Duration d, std::stop_token stop) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, stop, d, [&] { return closed_; });
}

}  // namespace base
