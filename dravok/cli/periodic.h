// A task run every period on its own thread, paced by a base::Clock.
//
//   cli::Periodic reaper(base::SystemClock(), std::chrono::seconds(5), [&] { c->Reap(); });
//
// The first pass comes one period after the start, then one on every multiple of the
// period. Passes never overlap; ticks that fall due while a pass runs are folded into one
// pass that follows at once, after which the ticks keep to their schedule. Destroying the
// runner stops it (a pass in progress is finished first).
#pragma once

#include <functional>
#include <thread>

#include "base/time.h"

namespace cli {

class Periodic {
 public:
  Periodic(base::Clock& clock, base::Duration period, std::function<void()> pass);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  void Run(std::stop_token stop);

  base::Clock& clock_;
  base::Duration period_;
  std::function<void()> pass_;
  std::jthread thread_;  // last: started once the members above are set
};

}  // namespace cli
