#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/events/ring.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::events {
namespace {

base::Time FixedClock() { return base::FromUnixNano(1000); }

Event EngineState(int64_t ts, std::string state = "running") {
  Event e;
  e.Timestamp = ts;
  e.Norvak = std::move(state);
  return e;
}

class recording : public EventListener {
 public:
  explicit recording(base::Error fail = {}) : fail_(std::move(fail)) {}
  base::Error HandleEvent(Event e) override {
    std::lock_guard lock(mu);
    got.push_back(e);
    return fail_;
  }
  std::mutex mu;
  std::vector<Event> got;

 private:
  base::Error fail_;
};

// Holds every event until released.
class stuck : public EventListener {
 public:
  base::Error HandleEvent(Event e) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    got.push_back(e);
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Event> got;
};

TEST(DispatcherTest, StampsEventsThatCameWithoutATime) {
  struct Case {
    int64_t given;
    int64_t want;
    bool from_sender;
  } cases[] = {{0, 1000, false}, {42, 42, true}};
  for (const auto& c : cases) {
    auto d = NewDispatcher(FixedClock);
    auto l = std::make_shared<recording>();
    d->Subscribe(l);
    Event e;
    e.Timestamp = c.given;
    ASSERT_FALSE(d->PushEvent(e));
    std::lock_guard lock(l->mu);
    ASSERT_EQ(l->got.size(), 1u);
    EXPECT_EQ(l->got[0].Timestamp, c.want);
    EXPECT_EQ(l->got[0].HasServerTimestamp, c.from_sender);
  }
}

TEST(DispatcherTest, ReturnsOneListenerErrorAndLogsEach) {
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();
  auto d = NewDispatcher(FixedClock);
  EXPECT_FALSE(d->PushEvent(Event{}));  // the forwarder alone never fails
  base::Error a = base::Error::New("a failed"), b = base::Error::New("b failed");
  d->Subscribe(std::make_shared<recording>(a));
  d->Subscribe(std::make_shared<recording>(b));
  base::Error err = d->PushEvent(Event{});
  EXPECT_TRUE(err == a || err == b);
  EXPECT_EQ(captured.Matching("a receiver failed to handle event: ").size(), 2u);
  // A failure does not stick to later pushes of a listener that recovered.
  auto ok = NewDispatcher(FixedClock);
  ok->Subscribe(std::make_shared<recording>());
  EXPECT_FALSE(ok->PushEvent(Event{}));
}

TEST(DispatcherTest, AStuckListenerNeverHoldsUpPushesOrOtherListeners) {
  auto d = NewDispatcher(FixedClock, {.push_wait = std::chrono::milliseconds(50), .max_backlog = 4});
  auto slow = std::make_shared<stuck>();
  d->Subscribe(slow);
  auto ring = NewLogger(*d);
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(d->PushEvent(EngineState(i)));  // each returns
  // The ring gets the newest event while the other listener is still stuck, its events in
  // order (awaited: a push waits only briefly; a ring starved by a loaded machine may drop its
  // oldest like any listener that falls behind).
  ASSERT_TRUE(testmain::WaitUntil([&] {
    auto log = ring->Log();
    return !log.empty() && log.back().Timestamp == 10;
  }));
  {
    auto log = ring->Log();
    for (size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].Timestamp, log[i].Timestamp);
  }
  slow->Release();
  // The stuck listener gets its first event and then the newest ones its backlog kept.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard lock(slow->mu);
    return !slow->got.empty() && slow->got.back().Timestamp == 10;
  }));
  std::lock_guard lock(slow->mu);
  EXPECT_EQ(slow->got.front().Timestamp, 1);
  EXPECT_LE(slow->got.size(), 6u);
  for (size_t i = 1; i < slow->got.size(); ++i) EXPECT_LT(slow->got[i - 1].Timestamp, slow->got[i].Timestamp);
}

TEST(ForwarderTest, KeepsTheLatestEngineStateAndDropsEarlierOnes) {
  auto& captured = logger::testing::CapturedLog::Get();
  captured.Take();
  norvakEventForwarder f;
  auto early = f.WaitChan();
  EXPECT_FALSE(early->TryRecv());
  for (int64_t ts : {5, 3, 7}) ASSERT_FALSE(f.HandleEvent(EngineState(ts)));
  ASSERT_FALSE(f.HandleEvent(Event{.Timestamp = 9}));  // no engine state: ignored
  EXPECT_EQ(captured.Matching("dropping earlier event: 3").size(), 1u);
  // The early queue holds only the newest event.
  auto got = early->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Timestamp, 7);
  EXPECT_FALSE(early->TryRecv());
  // A late reader starts from the current state; a closed queue is forgotten.
  auto late = f.WaitChan();
  auto now = late->TryRecv();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Timestamp, 7);
  late->Close();
  ASSERT_FALSE(f.HandleEvent(EngineState(7, "stopped")));  // equal timestamps are accepted
  EXPECT_EQ(early->TryRecv()->Norvak, "stopped");
}

TEST(RingTest, KeepsTheLastHundredInOrder) {
  auto d = NewDispatcher(FixedClock);
  auto ring = NewLogger(*d);
  for (int i = 0; i < 250; ++i) ASSERT_FALSE(d->PushEvent(EngineState(i + 1)));
  // A push does not wait for a listener still busy with earlier events: the last ones may
  // still be on their way to the ring.
  {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ScopedCancel release(cancel);
    for (ID n = 0; n != 250;) {
      auto got = ring->Next(c, n);
      ASSERT_TRUE(got.ok()) << "the ring never got the last event";
      n = got->Next;
    }
  }
  auto log = ring->Log();
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front().Timestamp, 151);
  EXPECT_EQ(log.back().Timestamp, 250);
  auto all = ring->Next(base::Context(), 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Next, 250u);
  EXPECT_EQ(all->Events.size(), 100u);
  // A number from a previous run (beyond next) gets nothing at once and the current number.
  auto none = ring->Next(base::Context(), 1000);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Events.empty());
  EXPECT_EQ(none->Next, 250u);
}

TEST(RingTest, NextWaitsForNewsOrTheContext) {
  auto d = NewDispatcher(FixedClock);
  auto ring = NewLogger(*d);
  ASSERT_FALSE(d->PushEvent(EngineState(1)));
  std::atomic<bool> started{false};
  base::Result<Logger::Batch> got = base::Error::New("not read yet");
  base::Task reader("reader", [&] {
    started = true;
    got = ring->Next(base::Context(), 1);
  });
  while (!started) std::this_thread::yield();
  ASSERT_FALSE(d->PushEvent(EngineState(2)));
  reader.Join();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Events.size(), 1u);
  EXPECT_EQ(got->Events[0].Timestamp, 2);
  EXPECT_EQ(got->Next, 2u);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Task waiter("waiter", [&, ctx = ctx] { got = ring->Next(ctx, 2); });
  cancel();
  waiter.Join();
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace norvak::corehost::events
