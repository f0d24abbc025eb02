/*
 * Checks that registering the settings schema makes its messages known to the generated descriptor
 * pool, and how the messages map to and from JSON. The main concern is presence: whether a member
 * that was left out can be told from one set to its default.
 */
#include "common/pkg/settingsschema/settingsschema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "desktop/v1/desktop.pb.h"
#include "notifications/v1/notifications.pb.h"

namespace norvak::settingsschema {
namespace {

using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

// The order counts as well: the validation rules come first because the schema files import them.
TEST(Schema, RegisteredUnderTheirNames) {
  EXPECT_EQ(Register(), (std::vector<std::string>{"buf/validate/validate.proto", "desktop/v0/desktop.proto",
                                                  "desktop/v1/desktop.proto", "notifications/v0/notifications.proto",
                                                  "notifications/v1/notifications.proto"}));
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"desktop.v0.AdminSettings", "desktop.v1.AdminSettings",
                           "desktop.v1.AdminSettings.FilesharingAllowedDirectories", "notifications.v0.Preferences",
                           "notifications.v1.EmailPreferences"}) {
    EXPECT_TRUE(pool->FindMessageTypeByName(name)) << name;
  }
  // Both numbers change whenever a message or a field is added to the schema or taken out.
  EXPECT_EQ(desktop::v1::AdminSettings::descriptor()->nested_type_count(), 13);
  EXPECT_EQ(desktop::v1::AdminSettings::descriptor()->field_count(), 21);
}

TEST(Schema, PresenceInTheJSONForm) {
  desktop::v1::AdminSettings s;
  ASSERT_TRUE(JsonStringToMessage(R"({"configurationFileVersion": 0, "linuxVM": {"wslEngineEnabled": {"locked": true}},
                                       "filesharingAllowedDirectories": []})",
                                  &s)
                  .ok());
  ASSERT_TRUE(s.has_linuxvm());
  EXPECT_TRUE(s.linuxvm().wslengineenabled().locked());
  // Only "locked" was given, so the setting exists while its value counts as not set, which
  // differs from a value of false.
  EXPECT_FALSE(s.linuxvm().wslengineenabled().has_value());
  EXPECT_FALSE(s.linuxvm().has_norvakdaemonoptions());
  EXPECT_FALSE(s.linuxvm().has_tunnelrycidr());
  // An empty list and a missing one look the same after parsing, since repeated fields carry no
  // presence.
  EXPECT_EQ(s.filesharingalloweddirectories_size(), 0);

  // With presence, an explicit false is printed and an unset value is left out.
  desktop::v1::AdminSettings::BoolSettingsValue set, unset;
  set.set_value(false);
  std::string a, b;
  ASSERT_TRUE(MessageToJsonString(set, &a).ok());
  ASSERT_TRUE(MessageToJsonString(unset, &b).ok());
  EXPECT_EQ(a, R"({"value":false})");
  EXPECT_EQ(b, "{}");

  // The outer message keeps its presence, but the false inside it equals the default and is lost
  // on the way back out.
  notifications::v1::Preferences p;
  ASSERT_TRUE(JsonStringToMessage(R"({"emailPreferences": {"sendApproachingUsageLimit": false}})", &p).ok());
  EXPECT_TRUE(p.has_email_preferences());
  std::string out;
  ASSERT_TRUE(MessageToJsonString(p, &out).ok());
  EXPECT_EQ(out, R"({"emailPreferences":{}})") << "plain booleans have no presence";
}

}  // namespace
}  // namespace norvak::settingsschema
