#include "platform/env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/env_testing.h"

namespace norvak::platform {
namespace {

using testing::ScopedEnv;
using testing::ScopedFolders;

// New variables make the C library move the whole environment; a task that reads a variable
// meanwhile (a tracker looking up a folder while the backend starts) must never see it moved.
TEST(EnvTest, VariablesSetWhileAnotherThreadReadsThemLeaveItsReadsWhole) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (Getenv("PATH").empty()) ADD_FAILURE() << "PATH went missing";
    }
  });
  for (int i = 0; i < 2000; i++) {
    ASSERT_FALSE(Setenv("NORVAK_ENV_TEST_NEW_" + std::to_string(i), "v"));
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(Getenv("NORVAK_ENV_TEST_NEW_1999"), "v");
  for (int i = 0; i < 2000; i++) ::unsetenv(("NORVAK_ENV_TEST_NEW_" + std::to_string(i)).c_str());
}

TEST(EnvTest, KnownFoldersComeFromTheMovableRoot) {
  ScopedFolders folders;
  const std::string& r = folders.root();
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"APPDATA", r + "/.config"},
      {"LOCALAPPDATA", r + "/.local/share"},
      {"ProgramData", r + "/.local/programdata"},
      {"ProgramFiles", r + "/.local/programs"},
      {"WINDIR", r + "/.local/windows"},
      {"USERPROFILE", r},
  };
  for (auto& c : cases) {
    EXPECT_EQ(LookupEnv(c.name), c.want) << c.name;
    EXPECT_EQ(Getenv(c.name), c.want) << c.name;
  }
  // XDG folders do not pull folders out of a moved root.
  folders.env().Set("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(Getenv("APPDATA"), r + "/.config");
}

TEST(EnvTest, ProcessEnvironmentWins) {
  ScopedFolders folders;
  folders.env().Set("APPDATA", "");
  folders.env().Set("NORVAK_ENV_TEST_VAR", "v");
  EXPECT_EQ(LookupEnv("APPDATA"), "");
  EXPECT_EQ(Getenv("NORVAK_ENV_TEST_VAR"), "v");
  folders.env().Unset("NORVAK_ENV_TEST_VAR");
  EXPECT_EQ(LookupEnv("NORVAK_ENV_TEST_VAR"), std::nullopt);
  EXPECT_EQ(Getenv("NORVAK_ENV_TEST_VAR"), "");
}

TEST(EnvTest, HomeRootHonoursXdgFolders) {
  ScopedFolders folders;
  ScopedEnv env;
  env.Unset("NORVAK_FOLDERS_ROOT");
  env.Unset("XDG_CONFIG_HOME");
  env.Unset("XDG_DATA_HOME");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(Getenv("LOCALAPPDATA"), "/home/u/.local/share");
  env.Set("XDG_CONFIG_HOME", "/cfg");
  env.Set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(Getenv("APPDATA"), "/cfg");
  EXPECT_EQ(Getenv("LOCALAPPDATA"), "/data");
  EXPECT_EQ(Getenv("ProgramData"), "/home/u/.local/programdata");
  // With no root at all the variables are unset rather than folders at "/".
  env.Unset("HOME");
  EXPECT_EQ(LookupEnv("ProgramData"), std::nullopt);
  EXPECT_EQ(LookupEnv("USERPROFILE"), std::nullopt);
  EXPECT_EQ(LookupEnv("APPDATA"), "/cfg");
}

}  // namespace
}  // namespace norvak::platform
