#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/store_test.h"

namespace norvak::corehost::settings {
namespace {

using backend::app::LockableBool;
using backend::app::LockableStringArray;
using testing::Json;

setting UserSet(ValueType t, Any value) {
  setting s(t);
  s.Value = value;
  s.DefaultValue = value;
  s.Source = "user";
  return s;
}

TEST(SettingTest, PlainValueForLockedSettingIsRefused) {
  setting s = UserSet(ValueType::Bool, false);
  s.Locked = true;
  bool changed = true;
  base::Error err = s.Override(Any(true), "user", &changed);
  EXPECT_EQ(err.Message(), "setting is locked by admin");
  EXPECT_FALSE(changed);
  EXPECT_EQ(s.Value, false);
  EXPECT_EQ(s.Source, "user");
}

TEST(SettingTest, LockRecords) {
  struct Case {
    std::string name;
    std::string source;  // the setting's source before
    lockable rec;
    bool readonly;
    Any want_value;
    Any want_default;
    bool want_locked;
    std::string want_source;
  };
  const Any user = Json(R"(["C:/u"])");
  const Any admin = Json(R"(["C:/a"])");
  const std::vector<Case> cases = {
      {"unlocked keeps the user's value", "user", {false, admin, std::nullopt}, false, user, admin, false, "admin"},
      {"unlocked replaces a default", "defaults", {false, admin, std::nullopt}, false, admin, admin, false, "admin"},
      {"unlocked replaces an empty source", "", {false, admin, std::nullopt}, false, admin, admin, false, "admin"},
      {"locked replaces the user's value", "user", {true, admin, std::nullopt}, false, admin, admin, true, "admin"},
      {"allowed values without filter take the record's value", "user", {false, admin, Json(R"(["C:/a"])")}, false,
       admin, admin, false, "admin"},
      {"read-only changes nothing", "user", {true, admin, std::nullopt}, true, user, user, false, "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setting s = UserSet(ValueType::StringList, user);
    s.Source = c.source;
    s.Readonly = c.readonly;
    bool changed = false;
    EXPECT_FALSE(s.Override(c.rec, "admin", &changed));
    EXPECT_EQ(s.Value, c.want_value);
    EXPECT_EQ(s.DefaultValue, c.want_default);
    EXPECT_EQ(s.Locked, c.want_locked);
    EXPECT_EQ(s.Source, c.want_source);
    EXPECT_EQ(changed, c.want_value != user);
  }
}

TEST(SettingTest, LockRecordErrors) {
  setting s = UserSet(ValueType::String, "mine");
  EXPECT_EQ(s.Override(lockable{true, "theirs", Any("x")}, "admin").Message(), "allowed values must be a slice");
  // The lock, default and value are applied before the check.
  EXPECT_TRUE(s.Locked);
  EXPECT_EQ(s.Value, "theirs");
  EXPECT_EQ(s.DefaultValue, "theirs");

  setting filtered = UserSet(ValueType::String, "mine");
  filtered.AllowedValuesFilter = [](const std::optional<Any>&, const Any&) -> base::Result<Any> {
    return base::Error::New("not allowed");
  };
  EXPECT_EQ(filtered.Override(lockable{false, "theirs", Json(R"(["a"])")}, "admin").Message(), "not allowed");
  EXPECT_EQ(filtered.Value, "mine");
  EXPECT_EQ(filtered.Override(Any("other"), "user").Message(), "not allowed");
  EXPECT_EQ(filtered.Value, "mine");
}

TEST(SettingTest, SameValueSetsSourceButNotChanged) {
  setting s = UserSet(ValueType::Int, 3);
  bool changed = true;
  EXPECT_FALSE(s.Override(Any(3), "provider", &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(s.Source, "provider");
}

TEST(SettingTest, AsLockable) {
  setting s = UserSet(ValueType::StringList, Json(R"(["d"])"));
  s.Value = Json(R"(["v"])");
  ASSERT_FALSE(s.Override(lockable{false, Json(R"(["v"])"), Json(R"(["a","b"])")}, "admin"));
  s.DefaultValue = Json(R"(["d"])");
  auto rec = std::get<LockableStringArray>(s.AsLockable("DefaultValue"));
  EXPECT_EQ(base::json::Marshal(rec).value(), R"({"allowedValues":["a","b"],"locked":false,"value":["d"]})");
  setting plain = UserSet(ValueType::StringList, Json(R"(["x"])"));
  EXPECT_EQ(base::json::Marshal(std::get<LockableStringArray>(plain.AsLockable(""))).value(),
            R"({"locked":false,"value":["x"]})");
  setting b = UserSet(ValueType::Bool, true);
  EXPECT_EQ(std::get<LockableBool>(b.AsLockable("Value")), (LockableBool{false, true}));
  setting t = UserSet(ValueType::Int64, 5);
  EXPECT_THROW(t.AsLockable(""), base::Panic);
}

TEST(SettingTest, Json) {
  setting s = UserSet(ValueType::String, "");
  EXPECT_EQ(base::json::Marshal(s).value(), R"("")");
  EXPECT_TRUE(base::json::Unmarshal("true", s));
  EXPECT_EQ(s.Value, "");
  EXPECT_FALSE(base::json::Unmarshal(R"("x")", s));
  EXPECT_EQ(s.Value, "x");
  setting n = UserSet(ValueType::Int, 1);
  EXPECT_TRUE(base::json::Unmarshal("1.5", n));
  EXPECT_EQ(n.Value, 1);
}

}  // namespace
}  // namespace norvak::corehost::settings
