#include "askmate/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/env_testing.h"

namespace norvak::askmate::paths {
namespace {

namespace fs = std::filesystem;

// Each case moves its process into another folder, so it runs in a child of its own (forked:
// the folders are the parent's to remove).
TEST(PathsDeathTest, InitMovesIntoTheLocationsFolder) {
  platform::testing::TempDir dir;
  struct Case {
    const char* name;
    Location location;
    std::map<std::string, std::string> env;  // an empty value unsets the variable
    std::string cwd;                         // where the process is afterwards
  };
  const std::vector<Case> cases = {
      {"host", Location::kHost, {{"APPDATA", dir.Join("app")}, {"DEVHOME", ""}}, dir.Join("app/Norvak")},
      {"development", Location::kHost, {{"APPDATA", dir.Join("app")}, {"DEVHOME", dir.Join("dev")}}, dir.Join("dev/Roaming/Norvak")},
      // This machine's roaming folder stands in for an unset APPDATA.
      {"this machine's", Location::kWSL, {{"APPDATA", ""}, {"DEVHOME", ""}, {"XDG_CONFIG_HOME", dir.Join("xdg")}}, dir.Join("xdg/Norvak")},
      {"vm", Location::kVM, {{"APPDATA", dir.Join("app")}}, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          platform::testing::ScopedEnv env;
          for (const auto& [name, value] : c.env) {
            if (value.empty()) env.Unset(name);
            else env.Set(name, value);
          }
          Init(c.location);
          struct stat st {};
          const bool made = c.cwd == "/" || (::stat(c.cwd.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755);
          std::exit(fs::current_path() == c.cwd && made && CurrentLocation() == c.location ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
  // The folder cannot be made: the program ends, saying which.
  EXPECT_EXIT(
      {
        ::setenv("APPDATA", "/proc/self/none", 1);
        ::unsetenv("DEVHOME");
        Init(Location::kHost);
      },
      ::testing::ExitedWithCode(1), "creating /proc/self/none/Norvak");
  EXPECT_EXIT(CurrentLocation(), ::testing::ExitedWithCode(1),
              "paths have been accessed before the paths.Init\\(...\\) has been called");
}

}  // namespace
}  // namespace norvak::askmate::paths
