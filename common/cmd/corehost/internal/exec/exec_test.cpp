/*
 * Checks the child environment twice: as a plain function over a table of entries, and end to end
 * by running the env program through Command against an installation set up in a temporary folder.
 * SetUp fills the variables; a test that needs the command-line program calls install() first, and
 * the test of the failing lookup leaves that call out.
 */
#include "common/cmd/corehost/internal/exec/exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::corehost::exec {
namespace {

TEST(ChildEnvironment, DropsTheEngineAddressAndProxiesAndExtendsPath) {
  struct Case {
    std::string name;
    std::vector<std::string> in, out;
  } cases[] = {
      {"engine address and proxies of any spelling go; others stay",
       {"NORVAK_HOST=npipe:////./pipe/other", "HTTPS_PROXY=http://p:3128", "http_proxy=http://p", "No_Proxy=local",
        "ALL_PROXY=socks5://p", "HOME=/home/u"},
       {"ALL_PROXY=socks5://p", "HOME=/home/u"}},
      {"only the exact PATH spelling is extended, in place",
       {"A=1", "PATH=/usr/bin", "Path=/other", "B=2"},
       {"A=1", "PATH=/usr/bin:/opt/app/bin", "Path=/other", "B=2"}},
      {"the engine variable is matched as written", {"norvak_host=x", "NORVAK_HOSTS=y"}, {"norvak_host=x", "NORVAK_HOSTS=y"}},
      {"names that only begin like a proxy variable stay", {"HTTP_PROXY_USER=u", "NO_PROXYING=1"},
       {"HTTP_PROXY_USER=u", "NO_PROXYING=1"}},
      {"an empty PATH still gets the folder", {"PATH="}, {"PATH=:/opt/app/bin"}},
  };
  // Whole vectors are compared, so each case pins the order and the number of entries too.
  for (const auto& c : cases) EXPECT_EQ(childEnvironment(c.in, "/opt/app/bin"), c.out) << c.name;
}

// An installation recorded in the registry stand-in, as the installer leaves it.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Init(paths::ModeHost);
    env.Set("NORVAK_REGISTRY_DIR", root.path() + "/registry");
    env.Set("NORVAK_HOST", "npipe:////./pipe/elsewhere");
    env.Set("HTTPS_PROXY", "http://proxy:3128");
    // A counterexample: ALL_PROXY is not among the dropped names and must reach the child.
    env.Set("ALL_PROXY", "socks5://proxy:1080");
  }
  void install() {
    std::filesystem::create_directories(bin());
    // An empty file will do, since the tests only need it to be found; the program they run is
    // env.
    std::ofstream(bin() / "norvak.exe") << "";
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_FALSE(platform::SetStringValue(platform::RegistryRoot::LocalMachine,
                                          R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Norvak Desktop)",
                                          "InstallLocation", root.path() + "/app"));
  }
  std::filesystem::path bin() const { return std::filesystem::path(root.path()) / "app" / "resources" / "bin"; }
  platform::testing::TempDir root;
  platform::testing::ScopedEnv env;
};

TEST_F(Installed, TheChildSeesTheCleanedEnvironment) {
  install();
  auto cmd = Command("env", {});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  auto [out, err] = (*cmd)->Output();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.find("NORVAK_HOST="), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTPS_PROXY="), std::string::npos) << out;
  EXPECT_NE(out.find("ALL_PROXY=socks5://proxy:1080\n"), std::string::npos) << out;
  // env prints one entry per line, so the colon before and the newline after show that the folder
  // is the last element of PATH.
  EXPECT_NE(out.find(":" + bin().string() + "\n"), std::string::npos) << out;
}

// Without install() there is neither a registry record nor a binary, and the context overload must
// hand on the lookup's error.
TEST_F(Installed, NoCommandWithoutTheCommandLineProgram) {
  auto cmd = Command(base::Context::Background(), "env", {});
  ASSERT_FALSE(cmd.ok());
  EXPECT_FALSE(cmd.error().Message().empty());
}

}  // namespace
}  // namespace norvak::corehost::exec
