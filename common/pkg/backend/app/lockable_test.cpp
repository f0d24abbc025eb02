#include "common/pkg/backend/app/lockable.h"

#include <gtest/gtest.h>

#include "base/json_any.h"

namespace norvak::backend::app {
namespace {

TEST(LockableTest, WithValueKeepsALockedReceiver) {
  EXPECT_EQ((LockableBool{true, false}).WithValue({false, true}), (LockableBool{true, false}));
  EXPECT_EQ((LockableBool{false, false}).WithValue({true, true}), (LockableBool{false, true}));
  LockableStringArray choice{{"a", "b"}, false, {"a"}};
  EXPECT_EQ(choice.WithValue({{}, false, {"c"}}), (LockableStringArray{{}, false, {"c"}}));
}

TEST(LockableTest, Json) {
  EXPECT_EQ(base::json::Marshal(LockableStringArray{{}, false, {"x"}}).value(), R"({"locked":false,"value":["x"]})");
  EXPECT_EQ(base::json::Marshal(LockableStringArray{{"a"}, true, {"a"}}).value(),
            R"({"allowedValues":["a"],"locked":true,"value":["a"]})");
  EXPECT_EQ(base::json::Marshal(LockableBool{true, false}).value(), R"({"locked":true,"value":false})");
  LockableNorvakdConfiguration config;
  ASSERT_FALSE(base::json::Unmarshal(R"({"Locked":true,"value":{"experimental":false}})", config));
  EXPECT_TRUE(config.Locked);
  EXPECT_EQ(config.Value.at("experimental"), false);
}

}  // namespace
}  // namespace norvak::backend::app
