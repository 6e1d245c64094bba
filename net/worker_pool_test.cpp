#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

// Tasks that block, submitted while the one worker spins for its next task: the spinner
// takes the first, and the pool must grow for the others (it once waited for a later
// submission to notice them, which could be never).
TEST(WorkerPool, TasksQueuedWhileAWorkerSpinsStillGetWorkers) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WorkerPool pool(1, 16, /*watch=*/true);
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool release = false, quick_done = false;
    auto blocking = [&] {
      std::unique_lock l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    };
    // A quick task first: its worker spins for a moment once it is done.
    ASSERT_TRUE(pool.Submit([&] {
      std::lock_guard l(mu);
      quick_done = true;
      cv.notify_all();
    }));
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return quick_done; });
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(blocking));
    std::unique_lock l(mu);
    const bool all = cv.wait_for(l, 3s, [&] { return started == 3; });
    EXPECT_TRUE(all) << started << " of 3 started";
    release = true;
    cv.notify_all();
    l.unlock();
    pool.Stop();
    if (!all) break;
  }
}

// Under a steady light load (a short task every 2 ms, so that some worker wakes all the
// time) the workers beyond what the load needs leave after their own idle time; a pool
// that counted any wake-up as work would keep every thread it grew to.
TEST(WorkerPool, SurplusWorkersLeaveUnderASteadyLightLoad) {
  WorkerPool pool(1, 64, /*watch=*/true, /*reserved=*/0, /*retire_after=*/200ms);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  constexpr int kBlocked = 16;
  for (int i = 0; i < kBlocked; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started == kBlocked; })) << started;
    release = true;
    cv.notify_all();
  }
  EXPECT_GE(pool.Threads(), kBlocked);
  bool shrunk = false;
  for (int i = 0; i < 5000 && !shrunk; ++i) {  // at most about 10 s
    ASSERT_TRUE(pool.Submit([] {}));
    std::this_thread::sleep_for(2ms);
    shrunk = pool.Threads() <= 4;
  }
  EXPECT_TRUE(shrunk) << pool.Threads() << " workers kept under a load one of them serves";
  pool.Stop();
}

// A pool that is never destroyed (a process-wide one) grows, then its surplus workers
// leave: none may be left behind unjoined and undetached, which ThreadSanitizer reports as
// a leaked thread when the process ends.
TEST(WorkerPool, WorkersThatLeaveANeverDestroyedPoolLeaveNoThreadBehind) {
  auto* pool = new WorkerPool(1, 8, /*watch=*/true, /*reserved=*/0, /*retire_after=*/100ms);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool->Submit([&] {
      std::unique_lock l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started == 4; })) << started;
    release = true;
    cv.notify_all();
  }
  for (int i = 0; i < 500 && pool->Threads() > 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool->Threads(), 1);
  std::this_thread::sleep_for(100ms);  // the last one to leave has ended
  // Never destroyed, as a process-wide pool is not: nothing joins what is left.
}

}  // namespace
}  // namespace net
