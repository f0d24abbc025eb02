/*
 * Checks the frame queue's order, its blocking when full and its behaviour after a drain, using
 * pings whose ids tell the frames apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "buildplugin/spdystream/spdystream.h"

namespace norvak::buildplugin::spdystream {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<spdy::Frame> ping(uint32_t id) {
  auto f = std::make_unique<spdy::PingFrame>();
  f->Id = id;
  return f;
}

uint32_t idOf(const std::unique_ptr<spdy::Frame>& f) { return dynamic_cast<spdy::PingFrame&>(*f).Id; }

TEST(PriorityFrameQueue, OrdersByPriorityThenArrival) {
  PriorityFrameQueue q(10);
  q.Push(ping(1), 7);
  q.Push(ping(2), 0);
  q.Push(ping(3), 7);
  EXPECT_EQ(idOf(q.Pop()), 2u);
  EXPECT_EQ(idOf(q.Pop()), 1u);
  EXPECT_EQ(idOf(q.Pop()), 3u);
}

TEST(PriorityFrameQueue, PushWaitsWhileFullAndDrainEndsPops) {
  PriorityFrameQueue q(2);
  q.Push(ping(1), 0);
  q.Push(ping(2), 0);
  std::atomic<bool> pushed{false};
  base::Task t("push", [&] {
    q.Push(ping(3), 0);
    pushed = true;
  });
  // Gives the other thread time to reach the full queue. With two frames in two places its Push
  // can't return until the Pop below.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(idOf(q.Pop()), 1u);
  t.Join();
  EXPECT_TRUE(pushed);
  q.Drain();
  // A drain leaves queued frames in place: 2 and 3 still come out, then each Pop returns nullptr
  // without waiting.
  EXPECT_EQ(idOf(q.Pop()), 2u);
  EXPECT_EQ(idOf(q.Pop()), 3u);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
}  // namespace norvak::buildplugin::spdystream
