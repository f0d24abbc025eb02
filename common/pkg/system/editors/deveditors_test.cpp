#include "common/pkg/system/editors/deveditors.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::system::editors {
namespace {

// The editors' stand-in under the names the test installs, on a search path of its own.
class DevEditorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", bin_.path() + ":/usr/bin:/bin");
    env_.Set("NORVAK_VSCODE_RECORD", bin_.Join("record"));
  }
  void install(const char* name) {
    ASSERT_EQ(::symlink(NORVAK_VSCODE_STANDIN, bin_.Join(name).c_str()), 0);
  }
  std::string recorded() {
    std::ifstream in(bin_.Join("record"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  platform::testing::ScopedFolders folders_;
  platform::testing::TempDir bin_;
  platform::testing::ScopedEnv env_;
};

TEST_F(DevEditorsTest, TheFirstPresentEditorIsCodeThenItsInsidersEdition) {
  auto none = First();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "VSCode should be installed to be able to open the dev environments");
  install("code-insiders");
  EXPECT_EQ(First()->ID(), "vscodeinsiders");
  install("code");
  EXPECT_EQ(First()->ID(), "vscode");
  EXPECT_EQ(First()->Command(), "code");
  EXPECT_FALSE(Get("VSCode").has_value());
}

TEST_F(DevEditorsTest, AnEditorOffThePathIsFoundInItsFileAssociation) {
  const std::string key = R"(SOFTWARE\Classes\VSCodeSourceFile\shell\open)";
  ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::CurrentUser, key, "", "/opt/vscode/code"));
  DevEditor e("vscode");
  EXPECT_TRUE(e.IsPresent());
  EXPECT_EQ(e.Command(), "/opt/vscode/code");
  ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::LocalMachine, key, "", "/machine/code"));
  EXPECT_EQ(e.Command(), "/machine/code");
}

TEST_F(DevEditorsTest, TheContainersExtensionIsCheckedAndTheContainerOpened) {
  install("code");
  DevEditor e("vscode");
  ASSERT_TRUE(e.IsPresent());
  env_.Set("NORVAK_VSCODE_EXTENSIONS", "ms-python.python\nms-vscode-remote.remote-containers   ");
  EXPECT_TRUE(e.HasPreRequisites(base::Context::Background()));
  env_.Set("NORVAK_VSCODE_EXTENSIONS", "ms-python.python\nms-vscode-remote.remote-containers-extra");
  EXPECT_FALSE(e.HasPreRequisites(base::Context::Background()));
  EXPECT_FALSE(e.Start(base::Context::Background(), " web ", "/com.norvak.devenvironments.code"));
  const std::string want = "--folder-uri=vscode-remote://attached-container+" +
                           base::HexEncode(R"({"containerName":"/web"})") + "/com.norvak.devenvironments.code";
  EXPECT_EQ(OpenArgument("web", "/com.norvak.devenvironments.code"), want);
  EXPECT_EQ(recorded(), "code " + want + "\n");
}

}  // namespace
}  // namespace norvak::system::editors
