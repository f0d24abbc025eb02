/*
 * Checks how SettingsStore::Override applies a batch of entries and how mergeConfigs folds one map
 * into another. Each store test starts from the defaults of a test host, calls Override, then
 * compares the returned changed flag and error with what Find reads back. One refused entry leaves
 * the others in the batch in force, so a call can report both a change and an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/store_test.h"

namespace norvak::corehost::settings {
namespace {

using ::testing::HasSubstr;
using testing::Started;
using testing::Json;

TEST(OverrideTest, AppliesEveryEntryAndJoinsFailures) {
  std::unique_ptr<SettingsStore> store = Started();
  // Locks DiskFlush at "none" as admin, so the user's "os" in the next batch has something to be
  // refused by.
  ASSERT_FALSE(store->Override({{"DiskFlush", lockable{true, "none", std::nullopt}}}, "admin").second);
  auto [changed, err] = store->Override({{"NoSuchKey", Any(1)},
                                         {"diskflush", Any("os")},
                                         {"cpus", Json("4.7")},
                                         {"IntegratedWslDistros", Any(nullptr)},
                                         {"AutoStart", Any("yes")},
                                         {"SwapMiB", Any(512)}},
                                        "user");
  EXPECT_TRUE(changed);
  EXPECT_THAT(err.Message(), HasSubstr(R"(unknown settings field "NoSuchKey")"));
  EXPECT_THAT(err.Message(), HasSubstr(R"(updating "DiskFlush": setting is locked by admin)"));
  EXPECT_THAT(err.Message(), HasSubstr(R"(updating "AutoStart": cannot convert string to bool)"));
  // The 4.7 given for "cpus" is cut to 4, not rounded to 5.
  EXPECT_EQ(store->Find("Cpus")->Value, 4);
  // A null given to a list setting is stored as an empty list.
  EXPECT_EQ(store->Find("IntegratedWslDistros")->Value, Any::array());
  EXPECT_EQ(store->Find("AutoStart")->Value, false);
  EXPECT_EQ(store->Find("SwapMiB")->Value, 512);
  EXPECT_EQ(store->Find("DiskFlush")->Value, "none");
}

TEST(OverrideTest, AbsentKeysAreCreatedAndEmptyReferencesRemove) {
  std::unique_ptr<SettingsStore> store = Started();
  auto [changed, err] = store->Override({{"ComposeAutoFileShares", Any(true)}}, "user");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(err);
  const setting* s = store->Find("ComposeAutoFileShares");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Source, "user");
  // The schema has no default for this key, so the created entry gets false, the empty value of a
  // bool.
  EXPECT_EQ(s->DefaultValue, false);
  auto [removed, err2] = store->Override({{"composeautofileshares", EmptyRef{}}}, "user");
  EXPECT_FALSE(err2);
  EXPECT_EQ(store->Find("ComposeAutoFileShares"), nullptr);
}

TEST(OverrideTest, UnchangedDataReportsNoChange) {
  std::unique_ptr<SettingsStore> store = Started();
  // Both values equal the test host's defaults, so nothing changes.
  auto [changed, err] = store->Override({{"MemoryMiB", Any(2048)}, {"TunnelryCIDR", Any("192.168.65.0/24")}}, "user");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(err);
}

TEST(OverrideTest, LockValueOfAnotherTypeIsRefused) {
  std::unique_ptr<SettingsStore> store = Started();
  auto [changed, err] = store->Override({{"MemoryMiB", lockable{true, "lots", std::nullopt}}}, "admin");
  EXPECT_FALSE(changed);
  EXPECT_THAT(err.Message(), HasSubstr(R"(updating "MemoryMiB")"));
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
  // A refused value takes its lock down with it.
  EXPECT_FALSE(store->Find("MemoryMiB")->Locked);
}

TEST(MergeConfigsTest, Cases) {
  Map target = Json(R"({"a":1,"gone":"x","insecure-registries":["mine"],"data-root":"C:\\old"})").get<Map>();
  Map source = {{"gone", nullptr},
                {"insecure-registries", Json(R"(["host:5000"])")},
                {"data-root", "D:\\new"},
                {"added", true}};
  base::Error err = mergeConfigs(target, source);
  EXPECT_EQ(err.Message(),
            "insecure-registries type mismatch, got []string but defined as []interface {} in daemonconfigfile struct");
  // Null removed "gone", while the mismatched list kept the target's own value.
  EXPECT_EQ(Any(target), Json(R"({"a":1,"added":true,"data-root":"D:\\new","insecure-registries":["mine"]})"));
}

}  // namespace
}  // namespace norvak::corehost::settings
