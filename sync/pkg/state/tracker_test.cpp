/*
 * Tests the index, the blocking wait, the watch and the tracking lock through their public calls.
 * A new tracker starts at index 1, and the expected values count up from there. The threaded tests
 * hold whichever side runs first, because a reader that arrives late gets the same answer at once
 * that a parked one would have received.
 */
#include "sync/pkg/state/tracker.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/task.h"

namespace norvak::sync::state {
namespace {

using namespace std::chrono_literals;

TEST(Tracker, AnswersAtOnceUnlessTheIndexIsTheOneLastSeen) {
  struct Case {
    uint64_t notifies;
    uint64_t previous;
    uint64_t want;
  };
  // 0 is "nothing seen yet"; a stale or unknown index is answered with the current one.
  for (auto c : {Case{0, 0, 1}, Case{2, 0, 3}, Case{2, 7, 3}, Case{3, 1, 4}}) {
    // A fresh tracker for each case: two notifications take it from 1 to 3, three take it to 4.
    Tracker t;
    for (uint64_t i = 0; i < c.notifies; ++i) t.NotifyOfChange();
    auto [index, err] = t.WaitForChange(base::Context::Background(), c.previous);
    EXPECT_FALSE(err);
    EXPECT_EQ(index, c.want) << "previous " << c.previous;
  }
}

TEST(Tracker, AWaiterWakesOnTheNextChangeAndLeavesOnCancellation) {
  Tracker t;
  uint64_t got = 0;
  {
    base::Task waiter("waiter", [&] { got = t.WaitForChange(base::Context::Background(), 1).first; });
    // The waiter may not have registered yet: either way it must see index 2.
    t.NotifyOfChange();
  }
  // Read only after the scope has destroyed the task that writes it.
  EXPECT_EQ(got, 2u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::pair<uint64_t, base::Error> cancelled;
  {
    // The index is already 2 and nothing changes it here, so only the cancellation can end this
    // wait. The init-capture gives the task its own context.
    base::Task waiter("waiter", [&, ctx = ctx] { cancelled = t.WaitForChange(ctx, 2); });
    cancel();
  }
  EXPECT_EQ(cancelled.first, 2u);
  EXPECT_TRUE(base::Is(cancelled.second, base::ErrCanceled));
}

TEST(Tracker, TerminationAnswersWaitersAndFreezesTheIndex) {
  Tracker t;
  std::pair<uint64_t, base::Error> blocked;
  {
    // If Terminate runs first, the wait returns the same error without parking.
    base::Task waiter("waiter", [&] { blocked = t.WaitForChange(base::Context::Background(), 1); });
    t.Terminate();
  }
  EXPECT_TRUE(base::Is(blocked.second, ErrTrackingTerminated));
  t.NotifyOfChange();
  // Covers no index, the current one and an unknown one: after termination none of them blocks.
  for (uint64_t previous : {0, 1, 5}) {
    auto [index, err] = t.WaitForChange(base::Context::Background(), previous);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(err.Message(), "tracking terminated");
  }
  // A second termination must be harmless.
  t.Terminate();
}

// The watch answers what WaitForChange would, from the loop: at once for a stale index, on the
// next change for the current one, with the termination's error; one reset first never answers.
TEST(Tracker, AChangeWatchAnswersAsAWaiterWouldWithoutAThread) {
  struct Answer {
    uint64_t index;
    bool terminated;
  };
  // The time limit turns a missing answer into an empty result, so the test fails instead of
  // hanging.
  auto within = [](base::Channel<Answer>& ch) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto v = ch.Recv(ctx);
    cancel();
    return v;
  };
  // The tracker and the channel are declared before the watches and so are destroyed after them,
  // as the watches use both.
  Tracker t;
  // Three answers are recorded in all, so TrySend does not run out of room.
  base::Channel<Answer> answers(4);
  auto record = [&](uint64_t index, base::Error err) {
    (void)answers.TrySend({index, base::Is(err, ErrTrackingTerminated)});
  };
  auto stale = t.WhenChanged(7, record);
  auto got = within(answers);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index, 1u);
  auto current = t.WhenChanged(1, record);
  auto dropped = t.WhenChanged(1, [](uint64_t, base::Error) { ADD_FAILURE() << "a reset watch answered"; });
  dropped.Reset();
  // The index is still 1, so the watch on 1 must have stayed silent.
  EXPECT_FALSE(answers.TryRecv().has_value());
  t.NotifyOfChange();
  got = within(answers);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index, 2u);
  EXPECT_FALSE(got->terminated);
  // Waits on the current index 2, so only the termination can answer it.
  auto last = t.WhenChanged(2, record);
  t.Terminate();
  got = within(answers);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->terminated);
}

TEST(TrackingLock, OnlyUnlockAdvancesTheIndex) {
  auto t = std::make_shared<Tracker>();
  TrackingLock lock(t);
  lock.Lock();
  lock.UnlockWithoutNotify();
  EXPECT_EQ(t->Index(), 1u);
  lock.Lock();
  lock.Unlock();
  EXPECT_EQ(t->Index(), 2u);
}

}  // namespace
}  // namespace norvak::sync::state
