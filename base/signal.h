// A one-shot signal without a value: closed once, it wakes every waiter. Waiters either
// block on it (WaitFor) or subscribe a function that Close runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/time.h"

namespace base {

class Signal {
 public:
  // Calls fn once the signal is closed (at once, on this thread, when it already is).
  void OnClose(std::function<void()> fn) { (void)Subscribe(std::move(fn)); }
  // OnClose that can be taken back: returns the waiter's number, or 0 when the signal
  // was closed already (fn has then run).
  uint64_t Subscribe(std::function<void()> fn);
  // Forgets a waiter that no longer wants the wake-up (its fn is dropped unrun).
  void Cancel(uint64_t id);
  // Waiters still subscribed.
  size_t Waiting() const;
  // Wakes every waiter; later calls do nothing.
  void Close();
  bool Closed() const;
  // Waits until closed, d has passed or stop is requested; true when closed.
  bool WaitFor(Duration d, std::stop_token stop = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> fns_;
};

}  // namespace base
