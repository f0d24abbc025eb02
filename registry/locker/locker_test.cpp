#include "registry/locker/locker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace norvak::registry::locker {
namespace {

TEST(Locker, WaitersKeepTheEntry) {
  Locker l;
  EXPECT_EQ(l.Unlock("never"), ErrNoSuchLock);
  l.Lock("a");
  std::promise<void> acquired;
  std::thread second([&] {
    l.Lock("a");
    acquired.set_value();
  });
  // Bounded wait until the second caller has counted itself and waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (l.Waiters("a") != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second caller never waited";
    std::this_thread::yield();
  }
  // A different name never waits on "a".
  l.Lock("b");
  EXPECT_FALSE(l.Unlock("b"));
  auto got = acquired.get_future();
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(l.Unlock("a"));
  got.wait();
  second.join();
  EXPECT_EQ(l.Size(), 1u) << "the second holder still holds the name";
  EXPECT_FALSE(l.Unlock("a"));
  EXPECT_EQ(l.Size(), 0u);
}

}  // namespace
}  // namespace norvak::registry::locker
