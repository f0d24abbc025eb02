#include <gtest/gtest.h>

#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"

namespace norvak::ipc::ipcstream {
namespace {

using ipc::testing::CapturedLog;

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Get().Clear();
    r_ = NewEventsReader("cli", "/events");
    sub_ = r_.reader->NewChan();  // sees every processed event: lets tests await the dispatch task
  }
  void TearDown() override { r_.reader->Close().IgnoreError(); }
  void Feed(const std::vector<Event>& events) {
    for (const auto& e : events) {
      ASSERT_FALSE(r_.ch->Send(e));
      ASSERT_TRUE(sub_->Recv());
    }
  }
  static Event Marker(const std::string& status) { return NewEvent("ipc", status); }
  NewEventsReaderResult r_;
  std::shared_ptr<base::Channel<Event>> sub_;
};

TEST_F(ReaderTest, ReadyStreamAnswersLastEventAndList) {
  EXPECT_EQ(r_.reader->ConnectionStatus(), "init");
  Event x = NewEvent("engine", "running");
  Feed({Marker("connecting"), x, Marker("ready")});
  EXPECT_EQ(r_.reader->ConnectionStatus(), "ready");
  EXPECT_EQ(r_.reader->LastEvent(base::Context::Background()).ID, x.ID);
  auto list = r_.reader->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Status, "connecting");
  EXPECT_EQ(list[1].ID, x.ID);
  EXPECT_EQ(list[2].Status, "ready");
}

TEST_F(ReaderTest, LastEventWaitsForSyncThenGivesUp) {
  Feed({Marker("connecting")});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  Event e = r_.reader->LastEvent(ctx);
  cancel();
  EXPECT_EQ(e.Source, "ipc");
  EXPECT_EQ(e.Status, "context closed");
  EXPECT_EQ(e.Content, "context deadline exceeded");
  EXPECT_EQ(CapturedLog::Get().Matching({"LastEvent: waiting for server to sync /events"}).size(), 1u);
  // The gate stays open now: markers only give the same stand-in each time.
  EXPECT_EQ(r_.reader->LastEvent(base::Context::Background()).ID, NoEventReceived().ID);
  EXPECT_EQ(r_.reader->LastEvent(base::Context::Background()).ID, NoEventReceived().ID);
}

TEST_F(ReaderTest, HistoryBoundAndConnectingResets) {
  std::vector<Event> events;
  for (size_t i = 0; i < kHistorySize + 1; ++i) events.push_back(NewEvent("engine", std::to_string(i)));
  // The lone subscriber drops beyond its 128 slots unless drained, so feed one at a time.
  Feed(events);
  auto list = r_.reader->List();
  ASSERT_EQ(list.size(), kHistorySize);
  EXPECT_EQ(list.front().Status, "1");
  Feed({Marker("connecting")});
  list = r_.reader->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "connecting");
}

TEST_F(ReaderTest, WaitEventAfter) {
  Event a = NewEvent("engine", "a");
  a.Timestamp = 10;
  Event b = NewEvent("engine", "b");
  b.Timestamp = 20;
  Event c = NewEvent("engine", "c");
  c.Timestamp = 30;
  Feed({Marker("connecting"), a, b, c, Marker("ready")});
  EXPECT_EQ(r_.reader->WaitEventAfter(base::Context::Background(), a).ID, b.ID);

  Event d = NewEvent("engine", "d");
  d.Timestamp = 40;
  Event got;
  base::Task waiter("waiter", [&] { got = r_.reader->WaitEventAfter(base::Context::Background(), c); });
  // Markers do not end the wait; the next real event does.
  Feed({Marker("disconnected"), Marker("connecting"), d});
  waiter.Join();
  EXPECT_EQ(got.ID, d.ID);

  // Closing the reader ends a wait that no event would end: with the latest event when the wait
  // had begun, with the closed marker when it begins after.
  base::Task closed_waiter("waiter", [&] { got = r_.reader->WaitEventAfter(base::Context::Background(), d); });
  EXPECT_FALSE(r_.reader->Close());
  closed_waiter.Join();
  EXPECT_TRUE(got.ID == d.ID || got.Status == "closed") << got.String();
}

TEST_F(ReaderTest, SlowSubscriberMissesEventsOthersDoNot) {
  auto slow = r_.reader->NewChan();
  std::vector<Event> events;
  for (size_t i = 0; i < kQueueSize + 1; ++i) events.push_back(NewEvent("engine", std::to_string(i)));
  Feed(events);
  // Subscribers are served in order: the drop for the later one may still be under way.
  EXPECT_EQ(CapturedLog::Get().WaitCount({"cli event dropped: "}, 1), 1u);
  EXPECT_EQ(slow->Len(), kQueueSize);
  r_.reader->CloseChan(slow);
  EXPECT_TRUE(slow->Closed());
}

TEST_F(ReaderTest, AfterClose) {
  Event x = NewEvent("engine", "x");
  Feed({Marker("connecting"), x, Marker("ready")});
  EXPECT_FALSE(r_.reader->Close());
  EXPECT_TRUE(r_.closeCh.IsDone());
  EXPECT_EQ(r_.reader->ConnectionStatus(), "closed");
  EXPECT_EQ(r_.reader->WaitEventAfter(base::Context::Background(), x).Status, "closed");
  auto ch = r_.reader->NewChan();
  ASSERT_EQ(ch->Len(), 1u);
  EXPECT_EQ(ch->TryRecv()->Status, "closed");
  r_.reader->CloseChan(ch);  // not held: nothing happens
  EXPECT_FALSE(ch->Closed());
}

}  // namespace
}  // namespace norvak::ipc::ipcstream
