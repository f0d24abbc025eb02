#include "base/channel_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "base/loop.h"
#include "base/task.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;

// What a follower saw, sent on by its callback: a bounded wait on it tells a missing call from
// a slow one.
struct Seen {
  Channel<std::optional<int>> calls{1024};
  std::optional<int> Next() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto v = calls.Recv(ctx);
    cancel();
    if (!v) ADD_FAILURE() << "no call of the follower within 10 s";
    return v.value_or(-1);
  }
  void Take(std::optional<int> v) { (void)calls.TrySend(v); }
};

size_t Threads() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(ChannelWatchTest, AFollowerGetsEachValueInOrderOnThePoolThenTheEnd) {
  struct Case {
    const char* name;
    size_t cap;
    bool close;  // else the context ends
  };
  for (const Case& c : {Case{"buffered, closed", 8, true}, Case{"unbuffered, closed", 0, true},
                        Case{"buffered, context ends", 8, false}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(c.cap);
    if (c.cap > 0) {
      ASSERT_TRUE(ch.TrySend(1));  // before the follower: still delivered
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    Seen seen;
    std::atomic<bool> off_pool{false};
    ChannelWatch watch = Follow<int>("test follower", ch, ctx, [&](std::optional<int> v) {
      if (!EventLoop::OnWorker()) off_pool = true;
      seen.Take(v);
    });
    if (c.cap == 0) {
      ASSERT_TRUE(ch.Send(1).ok());  // a rendezvous with the follower
    }
    ASSERT_TRUE(ch.Send(2).ok());
    EXPECT_EQ(seen.Next(), 1);
    EXPECT_EQ(seen.Next(), 2);
    // Join waits for the end the follower sees.
    std::atomic<bool> joined{false};
    Task joiner("joiner", [&] {
      watch.Join();
      joined = true;
    });
    if (c.close) {
      ch.Close();
    } else {
      cancel();
    }
    joiner.Join();
    EXPECT_TRUE(joined);
    auto end = seen.calls.TryRecv();
    ASSERT_TRUE(end) << "Join returned before the follower saw the end";
    EXPECT_EQ(*end, std::nullopt);
    cancel();
    EXPECT_FALSE(seen.calls.TryRecv()) << "a call after the end";
    EXPECT_FALSE(off_pool);
  }
}

// A watch over two channels, as a Select loop would be: nothing is lost while values arrive
// from many senders at once, including while the callback runs.
TEST(ChannelWatchTest, AWatchOverTwoChannelsLosesNothingUnderConcurrentSenders) {
  Channel<int> a(4), b;  // b unbuffered
  std::atomic<int> sum{0}, count{0};
  Channel<bool> all(1);
  constexpr int kPerSender = 500, kSenders = 4;
  ChannelWatch watch("test select", Context::Background(), {&a, &b}, [&] {
    int fired = TrySelect({SelectCase::Recv<int>(a, [&](std::optional<int> v) { sum += v.value_or(0); }),
                           SelectCase::Recv<int>(b, [&](std::optional<int> v) { sum += v.value_or(0); })});
    if (fired < 0) return ChannelWatch::kWait;
    if (++count == 2 * kSenders * kPerSender) (void)all.TrySend(true);
    return ChannelWatch::kAgain;
  });
  std::vector<Task> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back("sender", [&] {
      for (int i = 1; i <= kPerSender; ++i) {
        EXPECT_TRUE(a.Send(i).ok());
        EXPECT_TRUE(b.Send(i).ok());
      }
    });
  }
  for (auto& t : senders) t.Join();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(all.Recv(ctx)) << "received " << count << " of " << 2 * kSenders * kPerSender;
  cancel();
  EXPECT_EQ(sum, 2 * kSenders * kPerSender * (kPerSender + 1) / 2);
}

// Reset waits for a running callback, ends every later one and takes the watch off its channel
// (an unbuffered channel's TrySend then finds no receiver); called from the callback it returns
// at once.
TEST(ChannelWatchTest, ResetWaitsForTheRunningCallbackAndEndsEveryLaterOne) {
  Channel<int> ch;
  Channel<bool> entered(1), release(1);
  std::atomic<int> calls{0};
  ChannelWatch watch = Follow<int>("test reset", ch, Context::Background(), [&](std::optional<int> v) {
    ++calls;
    if (v == 1) {
      (void)entered.TrySend(true);
      (void)release.Recv();
    }
  });
  ASSERT_TRUE(ch.Send(1).ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ASSERT_TRUE(entered.Recv(ctx));
  cancel();
  std::atomic<bool> reset_done{false};
  Task resetter("resetter", [&] {
    watch.Reset();
    reset_done = true;
  });
  EXPECT_FALSE(reset_done) << "Reset returned while the callback ran";
  (void)release.TrySend(true);
  resetter.Join();
  EXPECT_FALSE(ch.TrySend(2)) << "the channel still has the watch as a receiver";
  EXPECT_EQ(calls, 1);

  // From the callback itself.
  auto own = std::make_unique<Channel<int>>(2);
  Seen seen;
  ChannelWatch self;
  self = Follow<int>("test self reset", *own, Context::Background(), [&](std::optional<int> v) {
    seen.Take(v);
    self.Reset();
  });
  ASSERT_TRUE(own->TrySend(5));
  ASSERT_TRUE(own->TrySend(6));
  EXPECT_EQ(seen.Next(), 5);
  own.reset();  // waits for the watch to have left the channel, which it does without a call
  EXPECT_FALSE(seen.calls.TryRecv()) << "a call after the reset";
}

// The point of a watch: a follower that waits holds no thread. The pool's workers that served
// the first runs end after their idle time; a follower keeping one would keep the count up.
TEST(ChannelWatchTest, IdleFollowersHoldNoThread) {
  constexpr int kFollowers = 200;
  const size_t before = Threads();
  std::vector<std::unique_ptr<Channel<int>>> chans;
  std::vector<ChannelWatch> watches;
  Seen seen;
  for (int i = 0; i < kFollowers; ++i) {
    chans.push_back(std::make_unique<Channel<int>>(1));
    watches.push_back(Follow<int>("test idle", *chans.back(), Context::Background(),
                                  [&](std::optional<int> v) { seen.Take(v); }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t now = Threads();
  while (now >= before + 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);  // polling a count, bounded by the deadline
    now = Threads();
  }
  EXPECT_LT(now, before + 8) << kFollowers << " idle followers; threads before: " << before;
  for (auto& ch : chans) ASSERT_TRUE(ch->TrySend(1));
  for (int i = 0; i < kFollowers; ++i) ASSERT_EQ(seen.Next(), 1);
  for (auto& ch : chans) ch->Close();
  for (int i = 0; i < kFollowers; ++i) ASSERT_EQ(seen.Next(), std::nullopt);
}

}  // namespace
}  // namespace norvak::base
