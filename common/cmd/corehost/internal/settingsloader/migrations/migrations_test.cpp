#include "common/cmd/corehost/internal/settingsloader/migrations/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::settingsloader::migrations {
namespace {

using ::testing::HasSubstr;

// A home folder of the test's own, with an optional command-line configuration.
struct Home {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  explicit Home(const std::string* config) {
    env.Set("HOME", dir.path());
    env.Unset("DEVHOME");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    if (config != nullptr) {
      std::filesystem::create_directories(dir.Join(".norvak"));
      std::ofstream(dir.Join(".norvak/config.json")) << *config;
    }
  }
};

TEST(Migrate, BringsTheStoreToTheCurrentVersion) {
  const std::string hintsOff = R"({"plugins":{"-x-cli-hints":{"enabled":"false"}}})";
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::string> config;
    std::string want;
    bool versionLog;
  };
  for (const Case& c : std::vector<Case>{
           {"written by the legacy conversion", R"({"settingsVersion":42,"cpus":2})", std::nullopt,
            R"({"EnableCliHints":false,"SettingsVersion":42,"UseBackgroundIndexing":false,"cpus":2,"settingsVersion":42})",
            true},
           {"version 40", R"({"SettingsVersion":40})", std::string("{}"),
            R"({"EnableCliHints":true,"SettingsVersion":42,"UseBackgroundIndexing":false})", true},
           {"version 41", R"({"SettingsVersion":41,"UseBackgroundIndexing":true})", hintsOff,
            R"({"EnableCliHints":false,"SettingsVersion":42,"UseBackgroundIndexing":true})", true},
           {"version 42", R"({"SettingsVersion":42.9,"EnableCliHints":false})", std::string(R"({"plugins":{"-x-cli-hints":{"enabled":"False"}}})"),
            R"({"EnableCliHints":true,"SettingsVersion":42.9})", false},
           {"version 43", R"({"SettingsVersion":43,"EnableCliHints":false, "x" : "<y>"})", std::string("{}"),
            R"({"EnableCliHints":false,"SettingsVersion":43,"x":"\u003cy\u003e"})", false},
           {"a text version counts as 0", R"({"SettingsVersion":"42"})", std::string("not json"),
            R"({"EnableCliHints":false,"SettingsVersion":42,"UseBackgroundIndexing":false})", true},
           {"null", "null", std::string(R"({"plugins":{"-x-cli-hints":{"enabled":"no"}}})"),
            R"({"EnableCliHints":true,"SettingsVersion":42,"UseBackgroundIndexing":false})", true},
       }) {
    Home home(c.config ? &*c.config : nullptr);
    auto& log = logger::testing::CapturedLog::Get();
    log.Take();
    auto out = Migrate(c.in);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
    EXPECT_EQ(log.Matching("migrating settings version from").size(), c.versionLog ? 1u : 0u) << c.name;
  }
}

TEST(Migrate, LeavesContentThatIsNoObjectUnchanged) {
  Home home(nullptr);
  for (std::string in : {"[1,2]", "not json", "\"text\""}) {
    auto& log = logger::testing::CapturedLog::Get();
    log.Take();
    auto out = Migrate(in);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, in);
    EXPECT_EQ(log.Matching("skipping migrations: ").size(), 1u) << in;
  }
}

TEST(CliHintsEnabled, WarnsOnlyAboutAnUnreadableConfiguration) {
  struct Case {
    std::optional<std::string> config;
    bool want;
    bool warned;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false, false},
                                         {std::string("{"), false, true},
                                         {std::string(R"({"plugins":{}})"), true, false},
                                         {std::string(R"({"plugins":{"-x-cli-hints":{"enabled":"0"}}})"), true, false}}) {
    Home home(c.config ? &*c.config : nullptr);
    auto& log = logger::testing::CapturedLog::Get();
    log.Take();
    EXPECT_EQ(cliHintsEnabled(), c.want) << c.config.value_or("(none)");
    auto warnings = log.Matching("invalid cli config at ");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_THAT(warnings[0], HasSubstr(home.dir.Join(".norvak/config.json")));
    }
  }
}

}  // namespace
}  // namespace norvak::corehost::settingsloader::migrations
