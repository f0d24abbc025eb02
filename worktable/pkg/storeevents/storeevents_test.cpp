#include "worktable/pkg/storeevents/storeevents.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::worktable::storeevents {
namespace {

TEST(UpdateEnvStatusTest, TheStatusIsStoredAndPublishedWithItsReasonAsALogLine) {
  platform::testing::TempDir dir;
  auto s = store::NewStore({store::WithStorePath(dir.path())});
  ASSERT_TRUE(s.ok());
  devenvs::DevEnv env;
  env.ID.value = "abc";
  env.Name = "demo";
  env.Labels = {"kept"};
  ASSERT_FALSE((*s)->Add(env));
  auto broker = events::NewBroker();
  base::Task loop("broker", [&] { broker->Start(); });
  auto sub = broker->Subscribe();
  broker->Subscribe();  // sub is taken in once this one is
  auto svc = NewService(*broker, **s);
  struct {
    std::string status, reason;
    std::vector<events::Event> want;
    devenvs::State stored;
  } cases[] = {
      {"running", "done", {{"abc", "running", "done", "demo"}, {"abc", "logging", "done", "demo"}}, {"running", "done"}},
      {"error", "boom", {{"abc", "error", "boom", "demo"}}, {"error", "boom"}},
      {"stopped", "", {{"abc", "stopped", "", "demo"}}, {"stopped", ""}},
      {"logging", "a line", {}, {"stopped", ""}},  // changes nothing, publishes nothing
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(svc->UpdateEnvStatus(devenvs::ID{" ABC "}, c.status, c.reason)) << c.status;
    // A marker after the case's events: everything before it came from the case.
    broker->Publish({"marker", "", "", ""});
    std::vector<events::Event> got;
    for (auto e = sub->Recv(); e && e->ID != "marker"; e = sub->Recv()) got.push_back(*e);
    EXPECT_EQ(got, c.want) << c.status;
    auto stored = (*s)->GetByID(devenvs::ID{"abc"});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->State, c.stored) << c.status;
    EXPECT_EQ(stored->Labels, std::vector<std::string>{"kept"});
  }
  EXPECT_TRUE(base::Is(svc->UpdateEnvStatus(devenvs::ID{"none"}, "running", ""), store::ErrNotFound));
  broker->Stop();
  loop.Join();
}

}  // namespace
}  // namespace norvak::worktable::storeevents
