#include "common/cmd/corehost/internal/app/settings.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/component/settings.h"

namespace norvak::corehost::app {
namespace {

using Any = base::json::Any;

// A misspelt or mistyped field would only show when the manager is made at start-up.
TEST(SettingsRecord, MatchesTheSettingsSchema) {
  auto loader = std::make_shared<contentLoader>();
  auto factory = component::NewFactory(loader);
  const component::RecordInfo& info = component::DescribeRecord<Settings>();
  EXPECT_FALSE(factory->validateSettings(info));
  std::map<std::string, settingsloader::ValueType> schema = loader->GetAllowedSettingsMap();
  for (const component::LeafField& leaf : info.fields) {
    std::optional<settings::KeyInfo> key = settings::FindKey(leaf.name);
    ASSERT_TRUE(key) << leaf.name;
    EXPECT_TRUE(leaf.matches(key->Type)) << leaf.name << " is " << leaf.type_name;
  }
}

// The JSON form is one flat object: every member a settings key spelt as the record's table
// spells it, the host flag left out.
TEST(SettingsRecord, EncodesAsOneFlatObject) {
  base::Result<std::string> text = base::json::Marshal(Settings{});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  Any doc = Any::parse(*text);
  ASSERT_TRUE(doc.is_object());
  EXPECT_FALSE(doc.contains("IsSealcellSupportedOnHost"));
  EXPECT_FALSE(doc.contains("isSealcellSupportedOnHost"));
  for (const char* key : {"linuxNorvakdConfiguration", "ipV6Only", "proxyHttpMode", "enableCliHints",
                          "exposeNorvakAPIOnTCP2375", "enableComposeV1Alias", "settingsVersion"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
  std::set<std::string> seen;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    EXPECT_TRUE(settings::FindKey(it.key())) << it.key();
    EXPECT_TRUE(seen.insert(base::ToLower(it.key())).second) << it.key();
  }
  EXPECT_EQ(doc["disableUpdate"], (Any{{"locked", false}, {"value", false}}));
  EXPECT_EQ(doc["filesharingDirectories"], (Any{{"locked", false}, {"value", Any::array()}}));
}

TEST(SettingsRecord, JsonRoundTripKeepsEveryValueButTheHostFlag) {
  Settings s;
  s.LinuxNorvakdConfiguration = {true, {{"debug", true}, {"features", Any{{"builder", true}}}}};
  s.Cpus = 6;
  s.DataFolder = "C:/data";
  s.FilesharingDirectories = {{"C:/allowed"}, true, {"C:/allowed/a"}};
  s.ComposeAutoFileShares = false;
  s.LastContainerdSnapshotterEnable = 1700000000;
  s.IntegratedWslDistros = {"Ubuntu"};
  s.EnableComposeV1Alias = true;
  s.IsSealcellSupportedOnHost = true;
  base::Result<std::string> text = base::json::Marshal(s);
  ASSERT_TRUE(text.ok());
  Settings back;
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_FALSE(back.IsSealcellSupportedOnHost);
  back.IsSealcellSupportedOnHost = true;
  EXPECT_TRUE(reflectx::DeepEqual(s, back));
}

}  // namespace
}  // namespace norvak::corehost::app
