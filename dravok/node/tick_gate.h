// Test helper of the serve loop tests: runs the loop's ticks one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace node {

// Lets the test run the loop's ticks one at a time.
class TickGate {
 public:
  bool wait(std::stop_token ctx) {
    std::unique_lock l(mu_);
    cv_.wait(l, ctx, [&] { return permits_ > 0; });
    if (ctx.stop_requested()) return false;
    --permits_;
    return true;
  }
  void ticked(uint64_t) {
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
  }
  // Runs one tick and waits for its end.
  void run() {
    std::unique_lock l(mu_);
    const uint64_t want = done_ + 1;
    ++permits_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return done_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int permits_ = 0;
  uint64_t done_ = 0;
};

}  // namespace node
