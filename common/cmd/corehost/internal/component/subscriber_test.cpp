// Subscribers to a publisher's events.
#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/component/factory_fixture_test.h"
#include "common/cmd/corehost/internal/component/subscriber.h"

namespace norvak::corehost::component {
namespace {

using testing::FactoryTest;

// A status word of its own type (not a record), distinct from the event's other texts.
struct StatusWord {
  std::string Word;
  bool operator==(const StatusWord&) const = default;
};

struct TestEvent {
  std::string Source;
  StatusWord Status;
  int64_t Timestamp = 0;
};
BOOST_DESCRIBE_STRUCT(TestEvent, (), (Source, Status, Timestamp))

TEST_F(FactoryTest, SubscribersInOrderWithReplayAndOneSlotChannel) {
  Source name{"kubernetes"};
  std::vector<std::string> order;
  auto early = NewSubscriber<StatusWord, TestEvent>(f, name);
  EXPECT_EQ(early->Get(), StatusWord{});
  auto publish = RegisterPublisher<TestEvent>(f, name);
  auto whole = NewSubscriber<TestEvent, TestEvent>(f, name);
  early->OnChanges([&](const StatusWord& old, const StatusWord& fresh) {
    EXPECT_EQ(early->Get(), old);
    order.push_back("status:" + fresh.Word);
  });
  whole->OnChanges([&](const TestEvent&, const TestEvent& fresh) { order.push_back("event:" + fresh.Status.Word); });
  auto ch = early->Notify();
  EXPECT_EQ(ch->TryRecv()->Word, "");

  publish(TestEvent{"k", {"running"}, 1});
  publish(TestEvent{"k", {"running"}, 2});  // same status: no change for the status subscriber
  EXPECT_EQ(order, (std::vector<std::string>{"status:running", "event:running", "event:running"}));

  publish(TestEvent{"k", {"stopped"}, 3});  // slot still holds "running": "stopped" is not queued
  EXPECT_EQ(early->Get().Word, "stopped");
  EXPECT_EQ(ch->TryRecv()->Word, "running");
  EXPECT_FALSE(ch->TryRecv());

  auto late = NewSubscriber<StatusWord, TestEvent>(f, name);
  EXPECT_EQ(late->Get().Word, "stopped");  // replay of the last event, no callback
}

TEST_F(FactoryTest, SubscriberOfUnderivableTypePanics) {
  auto p = base::Recover([&] { NewSubscriber<bool, TestEvent>(f, Source{"x"}); });
  ASSERT_TRUE(p);
  EXPECT_NE(p->Message().find("no field of type bool found source TestEvent"), std::string::npos) << p->Message();
}

}  // namespace
}  // namespace norvak::corehost::component
