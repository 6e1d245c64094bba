// A one-shot wake-up without a value: waiters subscribe, Close wakes all of them. The
// controller closes and replaces one on every revocation to end its long polls early.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace controller {

class Signal {
 public:
  // Calls fn once the signal is closed (at once, on this thread, when it already is).
  void OnClose(std::function<void()> fn) {
    std::unique_lock l(mu_);
    if (!closed_) {
      fns_.push_back(std::move(fn));
      return;
    }
    l.unlock();
    fn();
  }
  // Wakes every waiter; later calls do nothing.
  void Close() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      fns.swap(fns_);
    }
    for (auto& fn : fns) fn();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> fns_;
};

}  // namespace controller
