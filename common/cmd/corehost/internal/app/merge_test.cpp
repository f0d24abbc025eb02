/*
 * Checks how a request and a current record become a proposed record, and how two records are
 * compared. The table sends grouped and flat requests through the full merge and judges each by
 * the differences between the current and the proposed record, or by the start of the error.
 * Separate tests cover the empty request, the generic merge beneath it, the check of member names
 * and the comparison itself. The tests that need a filled record build their own from the same
 * helper, so none sees another's changes.
 */
#include "common/cmd/corehost/internal/app/merge.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"

namespace norvak::corehost::app {
namespace {

using Any = base::json::Any;

// Mixes the states that the cases depend on: KubernetesMode is locked at "kubeadm",
// KubernetesEnabled is unlocked and off, and the engine configuration holds two entries, so that a
// merge can be told from a replacement. The host flag is set so that losing it in the JSON copy
// would show.
Settings currentRecord() {
  Settings s;
  s.KubernetesEnabled = {false, false};
  s.KubernetesMode = {true, "kubeadm"};
  s.Cpus = 2;
  s.AutoStart = false;
  s.LinuxNorvakdConfiguration = {false, {{"debug", true}, {"features", Any{{"builder", true}}}}};
  s.FilesharingDirectories = {{}, false, {"C:/a"}};
  s.TunnelryCIDR = {false, "192.168.65.0/24"};
  s.IsSealcellSupportedOnHost = true;
  return s;
}

struct MergeCase {
  std::string name;
  std::string request;  // JSON object
  // Empty without an error means that the request succeeds but proposes nothing new, as when it
  // tries to change the locked mode.
  SettingsDiff diff;    // expected when error is empty
  std::string error;    // expected message prefix
  // Stays false for flat requests, which take the flag from the current grouped settings.
  bool shellCompletion = false;
};

// Two rows are worth tracing. {"experimental": true} sent for the engine configuration leaves
// debug and features in place and gives three entries. The shared folders C:/b, C:/a/x and C:/a
// come out as C:/a and C:/b, because C:/a already covers C:/a/x.
TEST(MergeSettings, GroupedAndFlatRequests) {
  const std::vector<MergeCase> cases = {
      {"flat request with a plain value for a lockable field keeps its lock",
       R"({"kubernetesEnabled": true})", {{"KubernetesEnabled", true}}, ""},
      {"member names are compared with their letter case",
       R"({"KubernetesEnabled": true})", {},
       "settings format not recognized, unknown settings keys: [KubernetesEnabled]"},
      {"a flat request cannot change a locked setting", R"({"kubernetesMode": "kind", "cpus": 3})",
       {{"Cpus", 3}}, ""},
      {"grouped request keeps what it does not name",
       R"({"vm": {"kubernetes": {"enabled": {"value": true}}}})", {{"KubernetesEnabled", true}}, ""},
      {"a grouped request cannot change a locked setting",
       R"({"vm": {"kubernetes": {"mode": {"value": "kind"}}}})", {}, ""},
      {"mixed request is flat and fails on its grouped member",
       R"({"vm": {}, "cpus": 4})", {}, "settings format not recognized, unknown settings keys: [vm]"},
      {"flat engine configuration as a string holding an object",
       R"({"linuxNorvakdConfiguration": "{\"debug\": false}"})",
       {{"LinuxNorvakdConfiguration", Any{{"debug", false}, {"features", Any{{"builder", true}}}}}}, ""},
      {"flat engine configuration of the wrong kind",
       R"({"linuxNorvakdConfiguration": 4})", {}, "merging to flat settings: converting LinuxNorvakdConfiguration: invalid daemon config"},
      {"flat engine configuration text that is no object",
       R"({"linuxNorvakdConfiguration": "{nope"})", {},
       "merging to flat settings: converting LinuxNorvakdConfiguration: converting daemon config string: "},
      {"Windows engine configuration failures are not wrapped again",
       R"({"windowsNorvakdConfiguration": true})", {}, "merging to flat settings: invalid daemon config"},
      {"a flat engine configuration adds entries and keeps the others",
       R"({"linuxNorvakdConfiguration": {"experimental": true}})",
       {{"LinuxNorvakdConfiguration",
         Any{{"debug", true}, {"experimental", true}, {"features", Any{{"builder", true}}}}}},
       ""},
      {"changing only the lock flag is no difference",
       R"({"vm": {"kubernetes": {"enabled": {"locked": true, "value": false}}}})", {}, ""},
      {"a string for a boolean field fails the decoding",
       R"({"autoStart": "yes"})", {}, "merging to flat settings: json: cannot unmarshal string into Go "},
      {"a grouped request that names the shell completion",
       R"({"install": {"configureShellCompletion": true}})", {}, "", true},
      {"shared folders in grouped form are reduced and sorted",
       R"({"vm": {"fileSharing": [{"path": "C:/b"}, {"path": "C:/a/x"}, {"path": "C:/a"}]}})",
       {{"FilesharingDirectories", Any::array({"C:/a", "C:/b"})}}, ""},
      {"the grouped proxy loses its credentials",
       R"({"vm": {"proxy": {"http": {"value": "u:p@proxy:3128"}}}})",
       {{"OverrideProxyHTTP", "http://proxy:3128"}}, ""},
      {"values equal to the current ones change nothing",
       R"({"cpus": 2, "autoStart": false})", {}, ""},
  };
  // Both forms of the current state serve all rows, which works because the merge takes them by
  // const reference and builds its result on copies.
  const Settings current = currentRecord();
  const GroupedSettings grouped = convertToGroupedSettings(current, HostFacts{8, 8192, false});
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeRequest request = Any::parse(c.request).get<ChangeRequest>();
    base::Result<MergedSettings> merged = mergeSettings(request, current, grouped, removeProxyCredentials);
    if (!c.error.empty()) {
      ASSERT_FALSE(merged.ok());
      EXPECT_TRUE(base::HasPrefix(merged.error().Message(), c.error)) << merged.error().Message();
      continue;
    }
    ASSERT_TRUE(merged.ok()) << merged.error().Message();
    // The diff is keyed by field name and holds plain values: {"cpus": 3} shows as Cpus with 3,
    // and a request that touches just a lock flag shows as nothing.
    EXPECT_EQ(settingsDiff<Settings>(current, merged->proposed), c.diff);
    EXPECT_EQ(merged->configureShellCompletion, c.shellCompletion);
    EXPECT_TRUE(merged->proposed.IsSealcellSupportedOnHost);
    // The lock of a lockable field never comes from a request.
    EXPECT_FALSE(merged->proposed.KubernetesEnabled.Locked);
    // Holds for the rows that ask for "kind" as well: neither form gets past the lock.
    EXPECT_EQ(merged->proposed.KubernetesMode, (LockableString{true, "kubeadm"}));
  }
}

TEST(MergeSettings, EmptyRequestGivesTheCurrentRecord) {
  const Settings current = currentRecord();
  base::Result<MergedSettings> merged =
      mergeSettings(ChangeRequest{}, current, convertToGroupedSettings(current, {}), removeProxyCredentials);
  ASSERT_TRUE(merged.ok());
  // Stricter than settingsDiff, which would overlook a difference in locks or allowed values.
  EXPECT_TRUE(reflectx::DeepEqual(merged->proposed, current));
  EXPECT_FALSE(merged->configureShellCompletion);
}

TEST(MergeSettings, GenericMergeWorksOnADeepCopy) {
  Settings current = currentRecord();
  base::Result<Settings> merged = mergeSettings(ChangeRequest{{"filesharingDirectories", Any::array({"C:/z"})},
                                                              {"composeAutoFileShares", true}},
                                                current);
  ASSERT_TRUE(merged.ok());
  // The list is replaced, not extended: "C:/a" is gone from the merged copy and still there in the
  // original below.
  EXPECT_EQ(merged->FilesharingDirectories.Value, std::vector<std::string>{"C:/z"});
  EXPECT_EQ(merged->ComposeAutoFileShares, std::optional<bool>(true));
  EXPECT_EQ(current.FilesharingDirectories.Value, std::vector<std::string>{"C:/a"});

  // JSON null makes an optional absent again and leaves plain values alone.
  base::Result<Settings> cleared =
      mergeSettings(ChangeRequest{{"composeAutoFileShares", nullptr}, {"cpus", nullptr}}, *merged);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->ComposeAutoFileShares);
  EXPECT_EQ(cleared->Cpus, 2);
}

// A field without a JSON key is known by its own name, which is why IsSealcellSupportedOnHost is
// accepted here. settingsFields1 is no member under either name and is the one reported.
TEST(MatchesFormat, KnowsPromotedMembersAndTheHostFlag) {
  auto [unknown, ok] = matchesFormat(ChangeRequest{{"enableComposeV1Alias", 1}, {"IsSealcellSupportedOnHost", 1},
                                                   {"settingsFields1", 1}},
                                     Settings{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(unknown, std::vector<std::string>{"settingsFields1"});
  EXPECT_TRUE(matchesFormat(ChangeRequest{{"cli", 1}, {"wslIntegration", 1}}, GroupedSettings{}).second);
}

TEST(SettingsDiff, ComparesPlainValuesOnly) {
  Settings a = currentRecord();
  Settings b = a;
  b.KubernetesEnabled.Locked = false;
  b.FilesharingDirectories.AllowedValues = {"C:/"};
  EXPECT_TRUE(settingsDiff<Settings>(a, b).empty());
  // A change to one entry is reported as the whole field, so the expected value below also holds
  // the untouched features entry.
  b.LinuxNorvakdConfiguration.Value["debug"] = false;
  // The optional was absent before, and absent against false counts as a difference.
  b.ComposeAutoFileShares = false;
  EXPECT_EQ(settingsDiff<Settings>(a, b),
            (SettingsDiff{{"ComposeAutoFileShares", false},
                          {"LinuxNorvakdConfiguration", Any{{"debug", false}, {"features", Any{{"builder", true}}}}}}));
}

}  // namespace
}  // namespace norvak::corehost::app
