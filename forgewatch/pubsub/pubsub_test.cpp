#include "forgewatch/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvak::forgewatch::pubsub {
namespace {

using Recv = Channel<std::string>::Recv;

TEST(PubsubTest, EachSubscriberGetsEveryValueInOrder) {
  auto ps = Pubsub<std::string>::New();
  ps->Send("before anyone");  // kept for no one
  auto a = ps->Subscribe();
  auto b = ps->Subscribe();
  // Far more than the old per-value tasks could deliver in order, from two publishers in turn.
  for (int i = 0; i < 500; i++) ps->Send((i % 2 ? "delete " : "update ") + std::to_string(i));
  for (auto* ch : {&a, &b}) {
    for (int i = 0; i < 500; i++) {
      std::string v;
      ASSERT_EQ((*ch)->Receive(base::Context::Background(), v), Recv::Value);
      EXPECT_EQ(v, (i % 2 ? "delete " : "update ") + std::to_string(i));
    }
  }
}

TEST(PubsubTest, StuckSubscriberNeverHoldsUpSend) {
  auto ps = Pubsub<int>::New();
  auto stuck = ps->Subscribe();
  auto live = ps->Subscribe();
  int v = -1;
  for (size_t i = 0; i < Channel<int>::kMaxPending; i++) {
    ps->Send(static_cast<int>(i));
    ASSERT_EQ(live->Receive(base::Context::Background(), v), Channel<int>::Recv::Value);
    EXPECT_EQ(v, static_cast<int>(i));
  }
  // One more past the stuck one's bound returns at once and closes only that subscription.
  ps->Send(-2);
  EXPECT_TRUE(stuck->Closed());
  EXPECT_EQ(stuck->Receive(base::Context::Background(), v), Channel<int>::Recv::Closed);
  EXPECT_EQ(ps->Subscribers(), 1u);
  ASSERT_EQ(live->Receive(base::Context::Background(), v), Channel<int>::Recv::Value);
  EXPECT_EQ(v, -2);
}

TEST(PubsubTest, CloseAndContextEndAWait) {
  auto ps = Pubsub<int>::New();
  auto ch = ps->Subscribe();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch->Close();
  });
  int v = 0;
  EXPECT_EQ(ch->Receive(base::Context::Background(), v), Channel<int>::Recv::Closed);
  closer.join();
  ch->Close();  // a second close does nothing
  ps->Send(1);
  EXPECT_EQ(ps->Subscribers(), 0u);

  auto other = ps->Subscribe();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_EQ(other->Receive(ctx, v), Channel<int>::Recv::Done);
  canceller.join();
  other->Close();
}

TEST(PubsubTest, AReaderThatNeverWaitsIsWokenOncePerBatchAndAtItsEnd) {
  auto ps = Pubsub<int>::New();
  auto ch = ps->Subscribe();
  ps->Send(0);
  int wakes = 0;
  // The waker asks the hub itself: it must run outside the hub's lock.
  ch->OnReady([&] {
    wakes++;
    (void)ps->Subscribers();
  });
  EXPECT_EQ(wakes, 1);  // a value waited already
  ps->Send(1);
  ps->Send(2);
  EXPECT_EQ(wakes, 1);  // the queue was not empty: the reader has yet to take them
  std::vector<int> got;
  ASSERT_TRUE(ch->TakeAll(got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(ch->TakeAll(got));
  EXPECT_EQ(got.size(), 3u);  // nothing more waited
  ps->Send(3);
  EXPECT_EQ(wakes, 2);
  // A reader that falls behind past the bound is woken for its end and takes nothing more.
  for (size_t i = 0; i < Channel<int>::kMaxPending; i++) ps->Send(static_cast<int>(i));
  EXPECT_EQ(wakes, 3);
  got.clear();
  EXPECT_FALSE(ch->TakeAll(got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ps->Subscribers(), 0u);
}

// Subscribers woken by one Send are woken together off the sending thread, none of them lost,
// and each still takes its values in order.
TEST(PubsubTest, SubscribersWokenTogetherAreEachWokenOffTheSendingThread) {
  auto ps = Pubsub<int>::New();
  constexpr int kSubscribers = 3;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> wokenOn;
  std::vector<std::shared_ptr<Channel<int>>> chs;
  for (int i = 0; i < kSubscribers; i++) {
    chs.push_back(ps->Subscribe());
    chs.back()->OnReady([&] {
      std::lock_guard l(mu);
      wokenOn.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
  }
  ps->Send(1);
  ps->Send(2);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return wokenOn.size() >= kSubscribers; }));
    for (const auto& id : wokenOn) EXPECT_NE(id, std::this_thread::get_id());
  }
  for (auto& ch : chs) {
    std::vector<int> got;
    ASSERT_TRUE(ch->TakeAll(got));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    ch->Close();
  }
  std::lock_guard l(mu);
  EXPECT_EQ(wokenOn.size(), static_cast<size_t>(kSubscribers));  // the second Send found no queue empty
}

}  // namespace
}  // namespace norvak::forgewatch::pubsub
