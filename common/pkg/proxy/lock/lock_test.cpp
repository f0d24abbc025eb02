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

TEST(LockTest, ContextWaitEndsWithTheUnlockOrTheContext) {
  Handler h;
  EXPECT_TRUE(h.WaitUntilUnlocked(base::Context::Background()));
  h.Lock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> result{-1};
  std::thread waiter([&, ctx = ctx] { result = h.WaitUntilUnlocked(ctx) ? 1 : 0; });
  cancel();
  waiter.join();  // hangs if the end of the context does not end the wait
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(h.IsLocked());

  std::thread unlocked([&] { result = h.WaitUntilUnlocked(base::Context::Background()) ? 1 : 0; });
  h.Unlock();
  unlocked.join();
  EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace norvak::proxy::lock
