// Handler threads of the servers (HTTP/1.1 here, HTTP/3 in relay/): at least min threads,
// more on demand up to max; extra ones leave when idle. Work goes to the worker that
// became idle last, so under a steady light load the others stay idle and leave.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/spin.h"

namespace net {

class WorkerPool {
 public:
  // A queued task that waited this long while no worker was free gets a new worker.
  static constexpr auto kGrowAfter = std::chrono::milliseconds(10);
  // A worker beyond min that ran no task for this long leaves.
  static constexpr auto kRetireAfter = std::chrono::seconds(30);

  // With `watch`, a thread of the pool's own adds workers when work waits (see Check); it
  // sleeps while any worker is free, so an idle pool wakes nobody. Without, the owner
  // calls Check periodically. `reserved`: threads of the owner that keep CPUs busy
  // besides the workers (a server's I/O threads), counted when a worker considers
  // spinning for its next task.
  WorkerPool(int min, int max, bool watch = false, int reserved = 0,
             std::chrono::milliseconds retire_after = kRetireAfter)
      : min_(std::max(1, min)), max_(std::max(min_, max)), reserved_(std::max(0, reserved)), cpus_(base::UsableCpus()),
        retire_after_(retire_after) {
    std::unique_lock l(mu_);
    for (int i = 0; i < min_; ++i) SpawnLocked(l);
    if (watch && max_ > min_) {
      try {
        watcher_ = std::thread([this] { Watch(); });
      } catch (const std::system_error&) {
      }
    }
  }
  ~WorkerPool() { Stop(); }

  // False, and the task is dropped, when stopping or when every worker allowed is busy and
  // max_waiting tasks already wait.
  bool Submit(std::function<void()> task, size_t max_waiting = std::numeric_limits<size_t>::max()) {
    // Called from event loops: the lock is held for moments only, so a loop that finds it
    // taken tries again for a while rather than sleep (and stop serving its connections)
    // until the holder lets it go.
    std::unique_lock l(mu_, std::defer_lock);
    base::LockSpinning(l, cpus_ > 1);
    if (stop_) return false;
    if (threads_ >= max_ && idle_ + waking_ == 0 && spinning_ == 0 && tasks_.size() >= max_waiting) return false;
    tasks_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
    pending_.fetch_add(1, std::memory_order_release);
    // A spinning worker takes one task without a wake-up; tasks beyond the spinners wake
    // an idle worker, or they would wait behind a long handler while others sleep.
    if (pending_.load(std::memory_order_relaxed) <= static_cast<size_t>(spinning_)) return true;
    if (!idlers_.empty()) {
      WakeLastIdleLocked();
    } else {
      if (waking_ == 0) GrowIfStuckLocked(l);
      if (watch_sleeps_ && StuckLocked()) watch_cv_.notify_one();
    }
    return true;
  }

  // Called periodically: adds a worker when every worker is busy and work waits (handlers
  // that block for long, such as streaming proxies, must not starve the others).
  void Check() {
    std::unique_lock l(mu_);
    if (!stop_ && idle_ + waking_ == 0 && spinning_ == 0) GrowIfStuckLocked(l);
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    std::list<std::thread> all;
    {
      std::unique_lock l(mu_);
      stop_ = true;
      for (Idler* w : idlers_) w->cv.notify_one();
      watch_cv_.notify_all();
      all.swap(all_);
    }
    if (watcher_.joinable()) watcher_.join();
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

  // Worker threads now (for tests and figures).
  int Threads() {
    std::lock_guard l(mu_);
    return threads_;
  }

 private:
  // A worker waiting for work, on its own condition so that work goes to the one that
  // waited least (Submit wakes the last of idlers_).
  struct Idler {
    std::condition_variable cv;
    bool woken = false;
  };

  void WakeLastIdleLocked() {
    Idler* w = idlers_.back();
    idlers_.pop_back();
    --idle_;
    ++waking_;  // counts as free until it runs: the pool must not grow for its task
    w->woken = true;
    w->cv.notify_one();
  }

  void SpawnLocked(const std::unique_lock<std::mutex>&) {
    ++threads_;
    // Out of threads (pid or memory limits): the pool stays as it is and queued work waits.
    try {
      all_.emplace_back([this] { Loop(); });
    } catch (const std::system_error&) {
      --threads_;
    }
  }

  void Loop() {
    std::unique_lock l(mu_);
    auto busy_at = std::chrono::steady_clock::now();  // when this worker last ran a task
    for (;;) {
      if (tasks_.empty() && !stop_ && SpareCpuLocked()) Spin(l);
      while (tasks_.empty() && !stop_) {
        // Its own idle time: wake-ups that found no task (another worker took it) do not
        // count as work.
        Idler me;
        idlers_.push_back(&me);
        ++idle_;
        const auto until = busy_at + retire_after_;
        me.cv.wait_until(l, until, [&] { return me.woken || stop_; });
        if (me.woken) {
          --waking_;
        } else {
          idlers_.erase(std::find(idlers_.begin(), idlers_.end(), &me));
          --idle_;
        }
        if (me.woken || stop_ || !tasks_.empty()) continue;
        if (std::chrono::steady_clock::now() < until) continue;
        if (threads_ > min_) {
          Leave(l);
          return;
        }
        busy_at = std::chrono::steady_clock::now();
      }
      if (tasks_.empty()) break;  // stopping and nothing left
      auto task = std::move(tasks_.front().fn);
      tasks_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      // Tasks submitted while this worker spun counted on it and woke nobody: those it
      // leaves behind, with no other worker free, are the watcher's to grow the pool for.
      if (watch_sleeps_ && StuckLocked()) watch_cv_.notify_one();
      l.unlock();
      // A task that throws must not end its thread (and with it the process).
      try {
        task();
      } catch (...) {
      }
      task = nullptr;
      l.lock();
      busy_at = std::chrono::steady_clock::now();
    }
    --threads_;
  }

  // A surplus worker leaves: it detaches itself, so that no thread of the pool is left
  // unjoined (a pool that is never destroyed, such as a process-wide one, has nobody to
  // join the last one that left). Past the unlock it touches nothing of the pool.
  void Leave(std::unique_lock<std::mutex>& l) {
    --threads_;
    auto me = std::find_if(all_.begin(), all_.end(), [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (me != all_.end()) {
      me->detach();
      all_.erase(me);
    }
    l.unlock();
  }

  // Whether a CPU is left for a spinning worker: the workers running tasks, the spinning
  // ones and the owner's reserved threads (besides this worker) fewer than the CPUs this
  // process may use. Without one, a spinning worker takes the CPU the thread that would
  // hand it its next task (or the task's peer) needs.
  bool SpareCpuLocked() const { return (threads_ - idle_ - 1) + reserved_ < cpus_; }

  // Under load the next task usually comes within microseconds; waiting for it briefly
  // saves the sleep and wake-up system calls of both sides.
  void Spin(std::unique_lock<std::mutex>& l) {
    ++spinning_;
    l.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0; pending_.load(std::memory_order_acquire) == 0; ++i) {
      base::CpuRelax();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    l.lock();
    --spinning_;
  }

  // Work waits and no worker is free to take it.
  bool StuckLocked() const {
    return !tasks_.empty() && idle_ + waking_ == 0 && spinning_ == 0 && threads_ < max_;
  }

  // The pool's own Check: asleep until work waits with no worker free, then looks when the
  // oldest waiting task has waited kGrowAfter.
  void Watch() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (!StuckLocked()) {
        watch_sleeps_ = true;
        watch_cv_.wait(l, [&] { return stop_ || StuckLocked(); });
        watch_sleeps_ = false;
        continue;
      }
      watch_cv_.wait_until(l, tasks_.front().queued + kGrowAfter);
      if (!stop_ && idle_ + waking_ == 0 && spinning_ == 0) GrowIfStuckLocked(l);
    }
  }

  void GrowIfStuckLocked(const std::unique_lock<std::mutex>& l) {
    if (threads_ < max_ && !tasks_.empty() &&
        std::chrono::steady_clock::now() - tasks_.front().queued >= kGrowAfter)
      SpawnLocked(l);
  }

  struct Task {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };

  const int min_, max_, reserved_, cpus_;
  const std::chrono::milliseconds retire_after_;
  std::mutex mu_;
  std::vector<Idler*> idlers_;  // by the time they became idle, last = most recent
  std::condition_variable watch_cv_;
  std::thread watcher_;
  bool watch_sleeps_ = false;
  std::deque<Task> tasks_;
  std::list<std::thread> all_;
  int threads_ = 0, idle_ = 0, spinning_ = 0;
  int waking_ = 0;  // idle workers woken for a task that have not run yet
  std::atomic<size_t> pending_{0};
  bool stop_ = false;
};

}  // namespace net
