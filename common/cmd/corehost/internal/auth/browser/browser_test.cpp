/*
 * Checks what the system's URL handler receives, with a shell script in its place, and that a
 * missing Windows folder is an error.
 */
#include "common/cmd/corehost/internal/auth/browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env_testing.h"

namespace norvak::corehost::auth::browser {
namespace {

TEST(Open, TheURLReachesTheProtocolHandlerAsOneArgumentAndAMissingWindowsFolderFails) {
  platform::testing::ScopedFolders folders;
  const std::string system32 = folders.root() + "/.local/windows/System32";
  std::filesystem::create_directories(system32);
  const std::string seen = folders.root() + "/args";
  // The script writes each argument on a line of its own, so a URL split into several arguments
  // would give extra lines.
  std::ofstream(system32 + "/rundll32") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << seen << "'\n";
  ::chmod((system32 + "/rundll32").c_str(), 0755);

  // The space, the ampersands, $(id) and the backquotes would be split or expanded if a shell came
  // between; they must arrive unchanged.
  const std::string url = "https://login.example/authorize?a=1&b=x y&state=s$(id)`x`";
  ASSERT_FALSE(Open(url));
  std::ifstream in(seen);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "url.dll,FileProtocolHandler\n" + url + "\n");

  // Without the Windows folder nothing from the working folder is run.
  folders.env().Unset("NORVAK_FOLDERS_ROOT");
  folders.env().Unset("HOME");
  folders.env().Unset("WINDIR");
  auto err = Open(url);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "opening url in browser: the environment variable windir is not set");
}

}  // namespace
}  // namespace norvak::corehost::auth::browser
