#include "common/pkg/system/editors/editors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"

namespace norvak::system::editors {
namespace {

class EditorsTest : public ::testing::Test {
 protected:
  EditorsTest() { env.Set("PATH", dir.path()); }
  void InstallCode() {
    std::string code = dir.Join("Code");
    std::ofstream(code) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(code.c_str(), 0755), 0);
  }
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
};

TEST_F(EditorsTest, FallsBackToAnInstalledEditor) {
  if (std::filesystem::exists("/usr/local/bin/goland")) GTEST_SKIP() << "goland installed on this host";
  EXPECT_EQ(GetOrDefault("intellij").error().Message(), "no editor found");

  InstallCode();
  for (const char* id : {"vscode", "intellij", "unknown"}) {
    auto e = GetOrDefault(id);
    ASSERT_TRUE(e.ok()) << id;
    EXPECT_EQ(e->ID, "vscode");
    EXPECT_EQ(e->Name, "Visual Studio Code");
    EXPECT_EQ(e->Command, dir.Join("Code"));
  }
}

}  // namespace
}  // namespace norvak::system::editors
