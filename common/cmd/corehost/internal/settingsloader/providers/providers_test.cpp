/*
 * Exercises the providers through their factory functions, with files in temporary folders and
 * login records built by hand. The daemon test is a table of file contents. The administrator
 * tests take one provider through a sequence of records, where each step relies on the state left
 * by the one before.
 */
#include "common/cmd/corehost/internal/settingsloader/providers/providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/env_testing.h"

namespace norvak::corehost::providers {
namespace {

TEST(DaemonConfigProviderTest, Files) {
  struct Case {
    std::string name;
    std::optional<std::string> linux_file, windows_file;
    std::vector<std::string> keys;  // keys of the result; none: nothing to apply
    std::string error;
  };
  // An empty string writes a zero-length file and nullopt writes none; both count as nothing to
  // load. The array case pins the full decoding error.
  const Case cases[] = {
      {"only the Windows file", std::nullopt, R"({"debug": true})", {"windowsNorvakdConfiguration"}, ""},
      {"both empty", "", "", {}, ""},
      {"both present", R"({"a": 1})", R"({"b": 2})", {"linuxNorvakdConfiguration", "windowsNorvakdConfiguration"}, ""},
      {"not an object", "[1]", std::nullopt, {}, "json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case keeps one case's files out of the next.
    platform::testing::TempDir dir;
    if (c.linux_file) std::ofstream(dir.Join("daemon.json")) << *c.linux_file;
    if (c.windows_file) std::ofstream(dir.Join("windows-daemon.json")) << *c.windows_file;
    auto p = NewDaemonConfigProvider(dir.Join("daemon.json"), dir.Join("windows-daemon.json"));
    auto data = p->Get();
    if (!c.error.empty()) {
      ASSERT_FALSE(data.ok()) << c.name;
      EXPECT_EQ(data.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(data.ok()) << c.name << ": " << data.error().Message();
    // Absent data and data without keys both leave this list empty, so the comparison does not
    // tell them apart.
    std::vector<std::string> keys;
    if (*data) {
      for (auto& [k, _] : **data) keys.push_back(k);
    }
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(AdminProviderTest, FollowsTheLoginRecord) {
  std::atomic<int> reloads{0};
  // With no cloud source the login flag alone decides, and the one-hour interval keeps the
  // periodic task from adding to the reload count.
  auto p = NewAdminSettingsProvider("/nonexistent/admin-settings.json", nullptr, std::chrono::hours(1));
  p->Initialize(base::Context::Background(), [&](const std::string& id) {
    EXPECT_EQ(id, "admin-settings.json");
    ++reloads;
    return false;
  }, [](const std::function<bool()>& fn) { fn(); });

  const LoginSettings signed_in{true, "tok", {"a"}, false};
  EXPECT_FALSE(p->ShouldLoad(LoginSettings{}));
  p->CheckLoginSettings(signed_in);
  EXPECT_TRUE(p->Enabled());
  EXPECT_EQ(reloads.load(), 1);
  p->CheckLoginSettings(signed_in);  // the same record again: nothing new starts
  EXPECT_EQ(reloads.load(), 1);
  p->CheckLoginSettings(LoginSettings{true, "tok", {"a", "b"}, false});  // another record, already on
  EXPECT_EQ(reloads.load(), 1);
  p->CheckLoginSettings(LoginSettings{});
  EXPECT_FALSE(p->Enabled());
  // This call does more than ask: it stores the signed-in record, without which Get() would stop
  // at the login check and not reach the missing file.
  EXPECT_TRUE(p->ShouldLoad(signed_in));
  auto data = p->Get();  // signed in without a file: nothing
  ASSERT_TRUE(data.ok());
  EXPECT_FALSE(*data);
}

TEST(AdminDefaultProviderTest, LeavesTheAssistantToThePolicyThatSetsIt) {
  auto p = NewAdminDefaultProvider();
  // Comes before Get() because it hands over the record the value is built from; here no
  // administrator key claims the setting.
  EXPECT_TRUE(p->ShouldLoad(LoginSettings{false, "", {}, true}));
  auto data = p->Get();
  ASSERT_TRUE(data.ok() && *data);
  const lockable& rec = std::get<lockable>((*data)->at("enableNorvakAI"));
  EXPECT_FALSE(rec.Locked);
  EXPECT_EQ(rec.Value, true);
  EXPECT_TRUE(p->ShouldLoad(LoginSettings{true, "t", {"enableNorvakAI"}, true}));
  auto none = p->Get();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace norvak::corehost::providers

namespace norvak::corehost::providers {
namespace {

TEST(ProviderDescriptionTest, ShowsIdPathAndRawBytes) {
  platform::testing::TempDir dir;
  std::ofstream(dir.Join("admin-settings.json")) << R"({"configurationFileVersion": 2})";
  auto p = NewRelaxedAdminSettingsProvider(dir.Join("admin-settings.json"));
  // Get() must run first, as it fills the raw bytes that Description() prints.
  ASSERT_TRUE(p->Get().ok());
  EXPECT_EQ(p->Description().substr(0, p->Description().find(" data: ")),
            " proxy-field-in-admin-settings.json settings provider(path: " + dir.Join("admin-settings.json") + ")");
  // The file written above starts with {"c, which prints as these three bytes.
  EXPECT_NE(p->Description().find("{0x7b, 0x22, 0x63"), std::string::npos) << p->Description();
}

}  // namespace
}  // namespace norvak::corehost::providers
