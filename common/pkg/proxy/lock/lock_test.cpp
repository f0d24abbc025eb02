#include "common/pkg/proxy/lock/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>


namespace norvak::proxy::lock {
namespace {

TEST(LockTest, UnlockReleasesEveryWaiterAndLaterRequestsPass) {
  Handler h;
  h.WaitUntilUnlocked();  // unlocked: returns at once
  h.Lock();
  h.Lock();  // locking twice changes nothing
  EXPECT_TRUE(h.IsLocked());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) waiters.emplace_back([&] {
    h.WaitUntilUnlocked();
    released++;
  });
  // No waiter may pass while the lock is held, however long they run.
  for (int i = 0; i < 100; i++) std::this_thread::yield();
  EXPECT_EQ(released.load(), 0);
  h.Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_FALSE(h.IsLocked());
  h.WaitUntilUnlocked();
  h.Unlock();  // unlocking an unlocked proxy changes nothing
  EXPECT_FALSE(h.IsLocked());
}

}  // namespace
}  // namespace norvak::proxy::lock
