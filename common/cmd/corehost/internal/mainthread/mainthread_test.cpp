/*
 * Tests the process-wide runner with the test's own thread as the main thread and the function
 * given to Run as the backend. One test checks thread, order and returned errors; the other holds
 * the main thread busy under a condition variable.
 */
#include "common/cmd/corehost/internal/mainthread/mainthread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace norvak::corehost::mainthread {
namespace {

// One runner per process: the tests share it, whichever runs first makes it.
std::shared_ptr<MainThread> shared() {
  static const std::shared_ptr<MainThread> runner = New();
  return runner;
}

TEST(MainThreadTest, QueuedWorkRunsOnTheCallingThreadInOrder) {
  auto runner = shared();
  const pthread_t caller = pthread_self();
  std::vector<int> order;
  bool onCaller = true;
  base::Error err = runner->Run([&] {
    // i is copied because the loop moves on before the function runs.
    for (int i = 0; i < 3; ++i) runner->Go([&, i] {
      order.push_back(i);
      onCaller = onCaller && pthread_equal(pthread_self(), caller);
    });
    // Wait queues behind the three functions, so they have run by the time it returns.
    base::Error waited = runner->Wait([&] { return base::Error::New("from main"); });
    EXPECT_EQ(waited.Message(), "from main");
    return base::Error::New("backend ended");
  });
  EXPECT_EQ(err.Message(), "backend ended");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onCaller);
  // One runner per process.
  EXPECT_THROW(New(), base::Panic);
}

TEST(MainThreadTest, WorkQueuedWhileTheMainThreadIsBusyWaitsForIt) {
  auto runner = shared();
  std::mutex m;
  std::condition_variable cv;
  bool longStarted = false, release = false;
  std::vector<std::string> order;
  base::Error err = runner->Run([&] {
    runner->Go([&] {
      std::unique_lock l(m);
      longStarted = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      order.push_back("long");
    });
    {
      std::unique_lock l(m);
      // Seeing longStarted proves that the first function has left the one-place queue; without
      // this the next Go could block.
      cv.wait(l, [&] { return longStarted; });
    }
    // The slot is free again: queuing returns at once, and the function waits its turn.
    runner->Go([&] {
      std::lock_guard l(m);
      order.push_back("queued");
    });
    {
      // The long function gives up the mutex inside cv.wait, which lets the backend lock it here.
      std::lock_guard l(m);
      EXPECT_TRUE(order.empty());
      release = true;
      cv.notify_all();
    }
    return runner->Wait([] { return base::Error(); });
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(order, (std::vector<std::string>{"long", "queued"}));
}

}  // namespace
}  // namespace norvak::corehost::mainthread
