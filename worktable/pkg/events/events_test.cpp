#include "worktable/pkg/events/events.h"

#include <gtest/gtest.h>

#include "base/task.h"

namespace norvak::worktable::events {
namespace {

TEST(BrokerTest, EveryStreamGetsEachEventAndASlowOneEndsAfterWhatFits) {
  auto broker = NewBroker();
  base::Task loop("broker", [&] { broker->Start(); });
  auto slow = broker->Subscribe();
  auto fast = broker->Subscribe();
  // A subscription waits while the one before has not been taken in: fast is in once this is.
  auto last = broker->Subscribe();
  // The fast stream reads each event before the next is published.
  std::vector<Event> got;
  const int published = kSubscriberSlots + 3;
  for (int i = 0; i < published; i++) {
    broker->Publish({"id", "running", std::to_string(i), "demo"});
    auto e = fast->Recv();
    ASSERT_TRUE(e.has_value());
    got.push_back(*e);
  }
  ASSERT_EQ(got.size(), size_t(published));
  EXPECT_EQ(got.back(), (Event{"id", "running", std::to_string(published - 1), "demo"}));
  // The slow stream kept what its queue holds, then ended, so its reader knows it missed the
  // rest rather than showing the last it kept as the environment's state.
  // The broker let it go before it handed fast the last event.
  std::vector<std::string> kept;
  bool ended = false;
  while (auto e = slow->TryRecv(&ended)) kept.push_back(e->Message);
  ASSERT_EQ(kept.size(), kSubscriberSlots);
  EXPECT_EQ(kept.front(), "0");
  EXPECT_EQ(kept.back(), std::to_string(kSubscriberSlots - 1));
  EXPECT_TRUE(ended);
  // Leaving closes the queue, from the broker's side; leaving once let go changes nothing.
  broker->Unsubscribe(fast);
  EXPECT_EQ(fast->Recv(), std::nullopt);
  broker->Unsubscribe(slow);
  broker->Unsubscribe(last);
  broker->Stop();
  loop.Join();
}

}  // namespace
}  // namespace norvak::worktable::events
