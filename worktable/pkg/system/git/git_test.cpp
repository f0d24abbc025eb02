#include "worktable/pkg/system/git/git.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::worktable::git {
namespace {

// Without WSL on the search path no distribution runs; Git for Windows is the registry's.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("PATH", bin_.path()); }
  void program(const std::string& name, const std::string& script) {
    std::ofstream(bin_.Join(name)) << "#!/bin/sh\n" << script << "\n";
    ::chmod(bin_.Join(name).c_str(), 0755);
  }

  platform::testing::ScopedFolders folders_;
  platform::testing::TempDir bin_;
  platform::testing::ScopedEnv env_;
};

TEST_F(GitTest, GitIsFoundOnThePathOrAsGitForWindows) {
  EXPECT_FALSE(IsPresent(base::Context::Background()));
  EXPECT_EQ(CredentialProgram(base::Context::Background()), "git");
  program("git", "exit 1");
  EXPECT_FALSE(IsPresent(base::Context::Background()));
  program("git", "echo git version 2.39.5");
  EXPECT_TRUE(IsPresent(base::Context::Background()));

  ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::LocalMachine, R"(SOFTWARE\GitForWindows)", "LibexecPath",
                                        bin_.Join("mingw64")));
  EXPECT_EQ(GitForWindows(), bin_.Join("mingw64/git.exe"));
  EXPECT_EQ(CredentialProgram(base::Context::Background()), bin_.Join("mingw64/git.exe"));
  // A running default distribution answers with its own Git instead.
  program("wsl", "[ \"$1\" = -l ] && printf 'U\\000b\\000 \\000(\\000D\\000e\\000f\\000a\\000u\\000l\\000t\\000)\\000'; exit 0");
  EXPECT_EQ(CredentialProgram(base::Context::Background()), "git");
}

}  // namespace
}  // namespace norvak::worktable::git
