/*
 * Runs the collector over a table of fixed settings views and compares the administrator fields of
 * the heartbeat with the expected ones. The cases cover no policy, a policy with and without
 * organisations, and organisations without a policy.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/adminsettings/adminsettings.h"

#include <gtest/gtest.h>

namespace norvak::corehost::analytics::collectors::adminsettings {
namespace {

// Serves a constant view. The collector calls only Get, so the notification methods can do nothing
// and Notify can return no channel.
class fixedSettings : public component::Settings<struct settings> {
 public:
  explicit fixedSettings(struct settings v) : value(std::move(v)) {}
  void EndNotify() override {}
  struct settings Get() override { return value; }
  struct settings GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<struct settings>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<struct settings>) override {}
  struct settings value;
};

TEST(AdminSettingsCollector, ReportsThePolicyAndOnlyADigestOfTheOrganisation) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string name;
    struct settings view;
    bool exists;
    std::string keys;
    Strings orgs;
    std::string digest;
  };
  // Expected digest for "acme", the first organisation in its case; "beta" after it does not
  // affect the result.
  const std::string acme = "822b33ad87c148a0a20a5ba7cd5ebcaa68d36a18e7aad165554903f52ca82757";
  for (const Case& c : std::vector<Case>{
           {"none", {}, false, "", {}, ""},
           {"orgs", {true, {"b", "a"}, {"acme", "beta"}}, true, "a,b", {"acme", "beta"}, acme},
           {"no orgs", {true, {"c"}, {}}, true, "c", {}, ""},
           // Organisations in the settings with no administrator file are not the administrator's.
           {"orgs without the file", {false, {}, {"acme"}}, false, "", {}, ""},
       }) {
    // A new record for each case, so a value left by the previous one cannot hide a field that was
    // not set.
    data::DailyHeartbeat hb;
    collector(std::make_shared<fixedSettings>(c.view)).CollectHeartbeatData(base::Context::Background(), hb);
    EXPECT_EQ(hb.AdminFileExists, c.exists) << c.name;
    EXPECT_EQ(hb.AdminSettingsEnabled, c.exists) << c.name;
    EXPECT_EQ(hb.AdminSettingsKeys, c.keys) << c.name;
    EXPECT_EQ(hb.AllowedOrgsCount, c.orgs) << c.name;
    EXPECT_EQ(hb.OrgUsingAdminControls, c.digest) << c.name;
  }
}

}  // namespace
}  // namespace norvak::corehost::analytics::collectors::adminsettings
