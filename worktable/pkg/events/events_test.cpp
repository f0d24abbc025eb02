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
  for (int i = 0; i < 8; i++) {
    broker->Publish({"id", "running", std::to_string(i), "demo"});
    auto e = fast->Recv();
    ASSERT_TRUE(e.has_value());
    got.push_back(*e);
  }
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back(), (Event{"id", "running", "7", "demo"}));
  // The slow stream kept the first five, then ended, so its reader knows it missed the rest
  // rather than showing "4" as the environment's last state.
  // The broker let it go before it handed fast the last event.
  std::vector<std::string> kept;
  bool ended = false;
  while (auto e = slow->TryRecv(&ended)) kept.push_back(e->Message);
  EXPECT_EQ(kept, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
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
