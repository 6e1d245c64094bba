// A one-shot wake-up without a value: waiters subscribe, Close wakes all of them. The
// controller closes and replaces one on every revocation to end its long polls early.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace controller {

class Signal {
 public:
  // Calls fn once the signal is closed (at once, on this thread, when it already is).
  void OnClose(std::function<void()> fn) { (void)Subscribe(std::move(fn)); }
  // OnClose that can be taken back: returns the waiter's number, or 0 when the signal
  // was closed already (fn has then run).
  uint64_t Subscribe(std::function<void()> fn) {
    std::unique_lock l(mu_);
    if (!closed_) {
      fns_.emplace(++next_, std::move(fn));
      return next_;
    }
    l.unlock();
    fn();
    return 0;
  }
  // Forgets a waiter that no longer wants the wake-up (its fn is dropped unrun).
  void Cancel(uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard l(mu_);
    if (auto it = fns_.find(id); it != fns_.end()) {
      dropped = std::move(it->second);
      fns_.erase(it);
    }
  }
  // Waiters still subscribed.
  size_t Waiting() const {
    std::lock_guard l(mu_);
    return fns_.size();
  }
  // Wakes every waiter; later calls do nothing.
  void Close() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      fns.swap(fns_);
    }
    for (auto& [id, fn] : fns) fn();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> fns_;
};

}  // namespace controller
