#include "dravok/cli/periodic.h"

#include <utility>

namespace cli {

Periodic::Periodic(base::Clock& clock, base::Duration period, std::function<void()> pass)
    : clock_(clock), period_(period), pass_(std::move(pass)), thread_([this](std::stop_token st) { Run(st); }) {}

Periodic::~Periodic() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Periodic::Run(std::stop_token stop) {
  if (period_ <= base::Duration::zero()) return;
  base::Time next = clock_.Now() + period_;
  while (!stop.stop_requested()) {
    if (!clock_.SleepUntil(next, stop)) return;
    pass_();
    next += period_;
    const base::Time now = clock_.Now();
    if (next > now) continue;
    // One or more ticks came due during the pass: together they make one pass now, and
    // the schedule goes on from the first tick still ahead.
    while (next <= now) next += period_;
    if (stop.stop_requested()) return;
    pass_();
  }
}

}  // namespace cli
