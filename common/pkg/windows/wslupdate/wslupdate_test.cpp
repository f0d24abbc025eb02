#include "common/pkg/windows/wslupdate/wslupdate.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standins/wsl/wsl_testing.h"

#include "common/pkg/recovery/catalogue.h"

namespace norvak::windows::wslupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(GreaterThanOrEqualTest, LooseVersions) {
  struct Case {
    std::string a, b, want;  // "yes", "no" or the error
  };
  // The cases cover padding with zeros, the "v" prefix, numeric order, pre-release and build data,
  // then a malformed text on each side, where the message must name the parameter at fault.
  for (const Case& c : std::vector<Case>{
           {"2.1.5.0", "2.1.5", "yes"},
           {"2.1.4", "2.1.5", "no"},
           {"v2.2", "2.1.5", "yes"},
           {"5.10.102", "5.10.102", "yes"},
           {"5.10.16", "5.10.102", "no"},
           {"2.1.5-rc1", "2.1.5", "no"},
           {"2.1.5+build7", "2.1.5", "yes"},
           {"", "2.1.5", "could not parse version string passed to the first parameter: malformed version: "},
           {"2.1.5", "x", "could not parse version string passed to the second parameter: malformed version: x"},
       }) {
    auto got = GreaterThanOrEqual(c.a, c.b);
    EXPECT_EQ(got.ok() ? (*got ? "yes" : "no") : got.error().Message(), c.want) << c.a << " " << c.b;
  }
}

// The wsl stand-in over a folder of this test, whose installed WSL the cases choose.
class WSLUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gatewarden's WSL update, as the administrator program runs it.
    std::ofstream(gatewarden()) << "#!/bin/sh\n[ \"$1\" = wsl-update ] || exit 2\nexec \"$E2E_TEST_WSL_PATH\" --update\n";
    fs::permissions(gatewarden(), fs::perms::owner_all);
  }
  void Installed(const std::string& version, const std::string& kernel = "5.15.133.1") {
    std::ofstream(dir_ + "/wsl-version") << version;
    std::ofstream(dir_ + "/kernel-version") << kernel;
    // Clears the failure switch of an earlier step, so each installation starts with updates that
    // work. Removing a file that does not exist is no error here.
    fs::remove(dir_ + "/update-fails");
  }
  std::string InstalledVersion() {
    std::ifstream in(dir_ + "/wsl-version");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string gatewarden() { return dir_ + "/gatewarden.exe"; }
  // The returned options capture this fixture, so they must not outlive the test.
  std::vector<Option> AsUser(bool elevated) {
    return {[this, elevated](wslUpdater& u) {
      u.elevated = [elevated] { return elevated; };
      u.adminBinary = [this]() -> base::Result<std::string> { return gatewarden(); };
    }};
  }

  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // declaration.
  norvak::wsl::testing::ScopedStandIn standIn_{"/tmp/norvak-wslupdate-test-", NORVAK_WSL_PATH};
  const std::string dir_ = standIn_.dir() + "/wsl";
  base::Context bg_ = base::Context::Background();
};

TEST_F(WSLUpdateTest, WhetherAnUpdateIsRequired) {
  struct Case {
    std::string version, kernel;
    bool newCheck, want;
  };
  // "none" stands for a wsl.exe without --version and "silent" for one that prints nothing. With
  // "none", the legacy check falls back on the kernel: 5.10.16 is below 5.10.102, 5.15.133 is
  // above, and a kernel text that cannot be parsed means an update is required.
  for (const Case& c : std::vector<Case>{
           {"2.0.14.0", "5.15.133", true, true},
           {"2.1.5.0", "5.15.133", true, false},
           {"silent", "5.15.133", true, true},
           {"none", "5.15.133", true, true},
           {"2.0.14.0", "5.4.0", false, false},  // any version: the legacy check asks no more
           {"none", "5.10.16.3-microsoft-standard", false, true},
           {"none", "5.15.133.1", false, false},
           {"none", "garbled", false, true},
       }) {
    Installed(c.version, c.kernel);
    auto got = NewWSLUpdater()->UpdateRequired(bg_, c.newCheck);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.version << " " << c.kernel << (c.newCheck ? " new" : " legacy");
  }
  // A cancelled context must come back as its own error, not as "an update is required".
  auto [ctx, cancel] = base::WithCancel(bg_);
  cancel();
  EXPECT_EQ(NewWSLUpdater()->UpdateRequired(ctx, true).error(), base::ErrCanceled);
}

TEST_F(WSLUpdateTest, UpdatesInThisProcess) {
  Installed("none");  // knows no --web-download
  base::Error old = NewWSLUpdater()->UpdateApplication(bg_);
  EXPECT_EQ(old.Message(), "updating wsl: wsl.exe --update --web-download not supported");
  EXPECT_TRUE(base::Is(old, ErrWebDownloadNotSupported));

  Installed("2.0.14.0");
  std::ofstream(dir_ + "/update-fails") << "1";
  base::Error failed = NewWSLUpdater()->UpdateApplication(bg_);
  EXPECT_THAT(failed.Message(), HasSubstr("updating wsl: exit code: 255: running WSL command"));
  EXPECT_THAT(failed.Message(), HasSubstr("The update could not be downloaded."));

  fs::remove(dir_ + "/update-fails");
  EXPECT_FALSE(NewWSLUpdater()->UpdateApplication(bg_));
  EXPECT_EQ(InstalledVersion(), "2.3.26.0");
}

TEST_F(WSLUpdateTest, UpdateFlow) {
  Installed("2.0.14.0");
  // The unchanged version shows that manual mode ran no update.
  EXPECT_EQ(StartWSLUpdate(bg_, "manuallyConfigureWsl", true, AsUser(false)), ErrManualUpdateRequired);
  EXPECT_EQ(InstalledVersion(), "2.0.14.0");

  // Not elevated: gatewarden updates, and the check finds nothing more to do.
  ASSERT_FALSE(StartWSLUpdate(bg_, "installLatestWsl", true, AsUser(false)));
  EXPECT_EQ(InstalledVersion(), "2.3.26.0");

  // Elevated: the update runs here directly.
  Installed("2.0.14.0");
  ASSERT_FALSE(StartWSLUpdate(bg_, "installLatestWsl", true, AsUser(true)));
  EXPECT_EQ(InstalledVersion(), "2.3.26.0");

  // A refused elevation: the shell's error with its recovery.
  Installed("2.0.14.0");
  // Read permission alone makes the start fail with EACCES, the local equivalent of a user who
  // declines the prompt.
  fs::permissions(gatewarden(), fs::perms::owner_read);
  base::Error refused = StartWSLUpdate(bg_, "installLatestWsl", true, AsUser(false));
  EXPECT_TRUE(base::Is(refused, ErrShellAccessDenied)) << refused.Message();
  auto* desktop = base::As<errordef::NorvakDesktopError>(errordef::FindRecovery(refused));
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->Recovery(), recovery::WslUpdateAccessDenied);
  // After a refusal the flow must stop: falling back on the update in this process would have
  // changed the version.
  EXPECT_EQ(InstalledVersion(), "2.0.14.0");

  // No gatewarden at all.
  std::vector<Option> missing = {[](wslUpdater& u) {
    u.elevated = [] { return false; };
    u.adminBinary = []() -> base::Result<std::string> { return base::ErrNotExist; };
  }};
  // "updating wsl" appears twice because ElevatedUpdate and StartWSLUpdate each add their own
  // prefix.
  EXPECT_EQ(StartWSLUpdate(bg_, "installLatestWsl", true, missing).Message(),
            "updating wsl: elevated update failed: updating wsl: unable to retrieve gatewarden.exe path: file does not "
            "exist");
}

}  // namespace
}  // namespace norvak::windows::wslupdate
