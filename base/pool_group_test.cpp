#include "base/pool_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/task.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;

// Jobs run on the loop's workers, not on threads of their own; Stop waits for each, also for
// those still running or queued when it is called, and a job started after a Stop is waited
// for by the next one.
TEST(PoolGroupTest, JobsRunOnWorkersAndStopWaitsForEveryOne) {
  PoolGroup group;
  constexpr int kJobs = 8;
  Channel<int> release(kJobs);
  std::atomic<int> ran{0}, on_worker{0};
  for (int i = 0; i < kJobs; ++i) {
    group.Go("pool group test", [&] {
      if (EventLoop::OnWorker()) on_worker++;
      (void)release.Recv();
      ran++;
    });
  }
  Task releaser("release", [&] {
    std::this_thread::sleep_for(50ms);  // Stop is waiting by now; not a synchronisation
    for (int i = 0; i < kJobs; ++i) (void)release.TrySend(i);
  });
  group.Stop();
  EXPECT_EQ(ran, kJobs);
  EXPECT_EQ(on_worker, kJobs);
  releaser.Join();

  // Finished jobs are let go as new ones start; a later Stop waits for the new one.
  std::atomic<bool> late{false};
  group.Go("pool group test", [&] {
    std::this_thread::sleep_for(20ms);
    late = true;
  });
  group.Stop();
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace norvak::base
