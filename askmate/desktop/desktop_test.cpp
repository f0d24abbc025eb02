/*
 * Checks the JSON path lookup and the names derived from DEVHOME. The lookup is a pure function
 * run against a table of paths; the pipe and settings paths are computed once per process, so that
 * test holds only if no earlier call has fixed them under another environment.
 */
#include "askmate/desktop/desktop.h"

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::askmate::desktop {
namespace {

TEST(Settings, OnlyATrueAtTheWholePathCounts) {
  // The "n.v" value is the string "true", there to show that text does not pass for the boolean.
  const std::string settings = R"({"enableNorvakAI":false,"desktop":{"enableNorvakAI":{"value":true}},"n":{"v":"true"}})";
  for (const auto& [path, want] : std::vector<std::pair<std::string, bool>>{
           {"$.enableNorvakAI", false},
           {"$.desktop.enableNorvakAI.value", true},
           {"$.desktop.enableNorvakAI", false},
           {"$.desktop.enableNorvakAI.value.more", false},
           {"$.n.v", false},
           {"$.missing", false},
           {"desktop.enableNorvakAI.value", false},
       }) {
    EXPECT_EQ(isEnabledInSettings(path, settings), want) << path;
  }
  EXPECT_FALSE(isEnabledInSettings("$.a", "{not json"));
}

// The pipes of a development installation carry the last element of DEVHOME before their names.
TEST(Paths, TheDevelopmentHomeNamesThePipes) {
  platform::testing::ScopedEnv env;
  // The slash at the end must not make the last element empty: "dev1" is still the prefix.
  env.Set("DEVHOME", "/home/me/dev1/");
  const Paths& p = NorvakDesktopPaths();
  EXPECT_EQ(p.BackendSocket, R"(\\.\pipe\dev1norvakBackendApiServer)");
  EXPECT_EQ(p.ExtensionsSocket, R"(\\.\pipe\dev1norvakExtensionManagerAPI)");
  EXPECT_EQ(p.AdminSettingPath, "/home/me/dev1/ProgramData/NorvakDesktop/admin-settings.json");
}

}  // namespace
}  // namespace norvak::askmate::desktop
