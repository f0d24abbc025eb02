#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/describe.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"
#include "common/cmd/corehost/internal/settingsloader/settings/store_test.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::settings {
namespace {

using backend::app::LockableStringArray;
using ::testing::IsEmpty;
using testing::Started;
using testing::Json;

TEST(ContentTest, AsMapFiltersByKeyWithoutCase) {
  std::unique_ptr<SettingsStore> store = Started();
  std::map<std::string, Any> m = store->AsMap({"memorymib"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("MemoryMiB"), 2048);
  EXPECT_THAT(store->AsMap({"nothing"}), IsEmpty());
  // The values are copies.
  m.at("MemoryMiB") = 1;
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 2048);
}

TEST(ContentTest, PublicSettings) {
  std::unique_ptr<SettingsStore> store = Started();
  std::map<std::string, Any> fresh = store->PublicSettings();
  EXPECT_EQ(fresh, (std::map<std::string, Any>{{"AutoStart", false}, {"SettingsVersion", 42}}));
  ASSERT_FALSE(store->Override({{"accessToken", Any("secret")},
                                {"userEmail", Any("a@b")},
                                {"SwapMiB", Any(1024)},
                                {"DiskTRIM", Any(false)}},
                               "user")
                   .second);
  EXPECT_EQ(store->PublicSettings(), (std::map<std::string, Any>{
                                         {"AutoStart", false}, {"DiskTRIM", false}, {"SettingsVersion", 42},
                                         // Set back to its default value, but by someone else.
                                         {"SwapMiB", 1024}}));
}

struct Inner {
  bool AutoStart = false;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (AutoStart))

struct Caller {
  int64_t memorymib = 0;
  std::optional<int64_t> SwapMiB;
  LockableStringArray FilesharingDirectories;
  Inner Group;
  bool ComposeAutoFileShares = true;
  std::string NotAKey = "left";
};
BOOST_DESCRIBE_STRUCT(Caller, (), (memorymib, SwapMiB, FilesharingDirectories, Group, ComposeAutoFileShares, NotAKey))

TEST(ContentTest, GetAndGetDefaultsFillRecords) {
  std::unique_ptr<SettingsStore> store = Started();
  ASSERT_FALSE(store->Override({{"MemoryMiB", Any(4096)},
                                {"AutoStart", Any(true)},
                                {"FilesharingDirectories", lockable{true, Json(R"(["C:/w"])"), Json(R"(["C:/w"])")}}},
                               "admin")
                   .second);
  Caller current;
  Get(*store, current);
  EXPECT_EQ(current.memorymib, 4096);
  EXPECT_EQ(current.SwapMiB, 1024);
  EXPECT_EQ(current.FilesharingDirectories, (LockableStringArray{{"C:/w"}, true, {"C:/w"}}));
  EXPECT_TRUE(current.Group.AutoStart);
  EXPECT_TRUE(current.ComposeAutoFileShares);  // absent: left as it was
  EXPECT_EQ(current.NotAKey, "left");

  Caller defaults;
  GetDefaults(*store, defaults);
  EXPECT_EQ(defaults.memorymib, 2048);
  EXPECT_FALSE(defaults.Group.AutoStart);
}

TEST(ContentTest, ToMapFlattensAndDropsLocks) {
  Caller c;
  c.Group.AutoStart = true;
  c.FilesharingDirectories = {{"C:/x"}, true, {"C:/y"}};
  Data m = toMap(c);
  EXPECT_EQ(std::get<Any>(m.at("AutoStart")), true);
  EXPECT_EQ(std::get<Any>(m.at("FilesharingDirectories")), Json(R"(["C:/y"])"));
  EXPECT_TRUE(std::holds_alternative<EmptyRef>(m.at("SwapMiB")));
  EXPECT_FALSE(m.contains("Group"));
}

TEST(ContentTest, OverrideStructAppliesRecord) {
  std::unique_ptr<SettingsStore> store = Started();
  Caller c;
  c.memorymib = 3000;
  c.SwapMiB = 512;
  c.Group.AutoStart = true;
  c.FilesharingDirectories.Value = {"C:/a"};
  auto [changed, err] = OverrideStruct(*store, c, "user-test");
  // NotAKey is no settings key.
  EXPECT_EQ(err.Message(), R"(unknown settings field "NotAKey")");
  EXPECT_TRUE(changed);
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 3000);
  EXPECT_EQ(store->Find("SwapMiB")->Value, 512);
  EXPECT_EQ(store->Find("MemoryMiB")->Source, "user-test");
}

TEST(ContentTest, JsonHoldsEveryPresentKey) {
  std::unique_ptr<SettingsStore> store = Started();
  Any doc = Json(store->MarshalJSON().value());
  EXPECT_EQ(doc.at("accessToken"), "");
  EXPECT_EQ(doc.at("SettingsVersion"), 42);
  EXPECT_FALSE(doc.contains("ComposeAutoFileShares"));
  EXPECT_EQ(store->asLockableMap().at("DiskFlush").Value, "os");
}

TEST(ContentTest, StartupSettingsThatFailAreLoggedAndTheRestApplies) {
  auto& log = logger::testing::CapturedLog::Get();
  log.Take();
  const Data startup{{"MemoryMiB", Any(4096)}, {"NoSuchKey", Any(1)}};
  std::unique_ptr<SettingsStore> store = New(&startup, testing::TestHost());
  EXPECT_EQ(store->Find("MemoryMiB")->Value, 4096);
  EXPECT_EQ(store->Find("MemoryMiB")->Source, "startupSettings");
  EXPECT_THAT(log.Take(logger::Level::Error),
              ::testing::ElementsAre(::testing::HasSubstr("applying the startup settings: unknown settings field \"NoSuchKey\"")));

  const Data good{{"MemoryMiB", Any(4096)}};
  store = New(&good, testing::TestHost());
  EXPECT_THAT(log.Take(logger::Level::Error), IsEmpty());
}

// ---- derived settings ----------------------------------------------------------------------

TEST(ContentTest, HostRegistryReachesBothEngineConfigurations) {
  std::unique_ptr<SettingsStore> store = Started();
  ASSERT_FALSE(store->Override({{"windowsContainersDefaultDataRoot", Any("D:\\containers")}}, "test").second);
  ASSERT_FALSE(store->Override({{"addHostNorvakInternalRegistry", Any(true)}}, "user").second);
  const Any mirrors = Json(R"(["http://host.norvak.internal:5000"])");
  const Any insecure = Json(R"(["host.norvak.internal:5000"])");
  const Any linux = store->Find("linuxNorvakdConfiguration")->Value;
  EXPECT_EQ(linux.at("registry-mirrors"), mirrors);
  EXPECT_EQ(linux.at("insecure-registries"), insecure);
  EXPECT_EQ(linux.at("experimental"), false);
  const Any windows = store->Find("windowsNorvakdConfiguration")->Value;
  EXPECT_EQ(windows.at("registry-mirrors"), mirrors);
  EXPECT_EQ(windows.at("data-root"), "D:\\containers");

  std::unique_ptr<SettingsStore> other = Started();
  ASSERT_FALSE(other->Override({{"MemoryMiB", Any(4096)}}, "user").second);
  EXPECT_EQ(other->Find("windowsNorvakdConfiguration")->Value, Json(R"({"experimental":false})"));
}

TEST(ContentTest, DataRootsMoveFolderDefaults) {
  std::unique_ptr<SettingsStore> store = Started();
  ASSERT_FALSE(store->Override({{"CustomWslDistroDir", Any("E:\\mine")}}, "user").second);
  ASSERT_FALSE(store->Override({{"wslDefaultDataRoot", Any("F:\\wsl")}, {"hypervDefaultDataRoot", Any("G:\\vm")}},
                               "install-settings.json")
                   .second);
  const setting* wsl = store->Find("CustomWslDistroDir");
  EXPECT_EQ(wsl->Value, "E:\\mine");
  EXPECT_EQ(wsl->DefaultValue, "F:\\wsl");
  EXPECT_EQ(wsl->Source, "install-settings.json");
  const setting* data = store->Find("DataFolder");
  EXPECT_EQ(data->Value, "G:\\vm");
  EXPECT_EQ(data->DefaultValue, "G:\\vm");
}

}  // namespace
}  // namespace norvak::corehost::settings
