// Waiting a moment by spinning, for locks and hand-offs that are held for microseconds:
// cheaper than a sleep and its wake-up, but only where another CPU can meanwhile be doing
// what is waited for.
#pragma once

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace base {

// The CPUs this process may run on (its affinity mask), at least 1.
inline int UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// One step of a spin-wait: tells the CPU that this thread only waits.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes l's mutex; with spin, tries it for a moment first, as its holder is about to let
// it go (spin is for processes with more than one usable CPU).
inline void LockSpinning(std::unique_lock<std::mutex>& l, bool spin) {
  for (int i = 0; spin && i < 200; ++i) {
    if (l.try_lock()) return;
    CpuRelax();
  }
  l.lock();
}

}  // namespace base
