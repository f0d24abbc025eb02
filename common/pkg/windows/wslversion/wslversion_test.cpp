#include "common/pkg/windows/wslversion/wslversion.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "standins/wsl/wsl_testing.h"

namespace norvak::windows::wslversion {
namespace {

namespace fs = std::filesystem;

// The wsl stand-in over a folder of this test, whose installed WSL the cases choose.
class WSLVersionTest : public ::testing::Test {
 protected:
  void Installed(const std::string& version, const std::string& kernel) {
    std::ofstream(dir_ + "/wsl-version") << version;
    std::ofstream(dir_ + "/kernel-version") << kernel;
  }
  // Must stay before dir_, whose initialiser uses it.
  norvak::wsl::testing::ScopedStandIn standIn_{"/tmp/norvak-wslversion-test-", NORVAK_WSL_PATH};
  const std::string dir_ = standIn_.dir() + "/wsl";
};

// Puts a result into one string: the "!" marks an error, so an empty string can only mean success
// without data.
std::string Show(const base::Result<std::string>& r) { return r.ok() ? *r : "!" + r.error().Message(); }

TEST_F(WSLVersionTest, VersionsFromTheInstalledWsl) {
  struct Case {
    std::string version, kernel;
    std::string wsl, fromVersion, fromStatus;
  };
  for (const Case& c : std::vector<Case>{
           {"2.0.14.0", "5.15.133.1-microsoft-standard-WSL2", "2.0.14.0", "5.15.133", "5.15.133"},
           {"none", "5.10.16.3-microsoft-standard", "!wsl.exe --version not supported",
            "!wsl.exe --version not supported", "5.10.16"},
           {"silent", "5.10.16", "", "", "5.10.16"},
           {"2.1.5.0", "unknown", "2.1.5.0",
            "!unexpected kernel version format: Kernel version: unknown; want <maj.min.rev[.patch]>: could not parse "
            "kernel version",
            "!unexpected kernel version format: Kernel version: unknown; want <maj.min.rev[.patch]>: could not parse "
            "kernel version"},
       }) {
    Installed(c.version, c.kernel);
    auto v = NewWSLVersion();
    const base::Context bg = base::Context::Background();
    EXPECT_EQ(Show(v->GetWSLVersion(bg)), c.wsl) << c.version;
    EXPECT_EQ(Show(v->GetKernelVersion(bg)), c.fromVersion) << c.version;
    EXPECT_EQ(Show(v->GetKernelVersionFromStatus(bg)), c.fromStatus) << c.version;
  }
  Installed("none", "5.10.16");
  // Wrapping must not hide the sentinel, which the comparison of messages above would not prove.
  EXPECT_TRUE(base::Is(NewWSLVersion()->GetWSLVersion(base::Context::Background()).error(), ErrVersionNotSupported));
  Installed("2.1.5.0", "x");
  EXPECT_TRUE(base::Is(NewWSLVersion()->GetKernelVersion(base::Context::Background()).error(), ErrParseKernelVersion));
}

}  // namespace
}  // namespace norvak::windows::wslversion
