#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "common/cmd/corehost/internal/modules/wsl.h"
#include "platform/winfs/winfs.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::modules {
namespace {

namespace fs = std::filesystem;
// Followed by the process id for each run's own folder; the bare prefix lets SetUp find what
// earlier runs left behind.
const std::string kPrefix = "/var/tmp/norvak-modules-wsl-test-";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "Gone" is never installed, so a deployment succeeds only if it skips that name.
struct integrated : backend::modules::SettingsAccessor {
  base::Result<backend::modules::Settings> GetSettings(const base::Context&) override {
    backend::modules::Settings s;
    s.IntegratedWslDistros = {"Gone", "Debian"};
    return s;
  }
};

// Writes the file at the place from which the deployment moves it. Every call writes it anew,
// which the second deployment needs because the first one moved it away.
struct linuxImage : utils::ImageExtractor {
  base::Error ExtractFromImage(const base::Context&, const std::string&, const std::string& os, const std::string&,
                               const std::string& dest) override {
    if (os != "linux") return base::Error::New("wrong platform");
    fs::create_directories(dest + "/cli-plugins/hello/linux");
    std::ofstream(dest + "/cli-plugins/hello/linux/norvak-hello") << "linux plug-in\n";
    return {};
  }
};

// A distribution of the stand-in whose home folders are on the host's drive C.
class DistroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the wsl stand-in's distributions need root";
    if (!base::LookPath("busybox").ok()) GTEST_SKIP() << "no busybox (scripts/setup installs busybox-static)";
    wsl::testing::RemoveLeftovers(kPrefix);
    dir = kPrefix + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/drives/c/Users/me/.norvak");
    fs::create_symlink(NORVAK_WSL_PATH, dir + "/bin/wsl.exe");
    // The variables have to be set before the import below, as child processes inherit them.
    setenv("E2E_TEST_WSL_PATH", (dir + "/bin/wsl.exe").c_str(), 1);
    setenv("NORVAK_WSL_DIR", (dir + "/wsl").c_str(), 1);
    setenv("NORVAK_DRIVES_DIR", (dir + "/drives").c_str(), 1);
    platform::winfs::SetDrivesRoot(dir + "/drives");
    ASSERT_FALSE(wsl::testing::MakeImage(dir + "/image", dir + "/distro.tar"));
    base::Command imp(NORVAK_WSL_PATH, {"--import", "Debian", dir + "/install", dir + "/distro.tar"});
    ASSERT_FALSE(imp.Run());
    // Set only after the import has succeeded, so that TearDown does not unregister a distribution
    // that never came to be.
    imported = true;
    // ls, ln, mv and rm besides the image's few applets.
    ASSERT_EQ(sh("/bin/busybox --install -s /bin && echo ok"), "ok\n");
    // Only named here; the deployment creates the folder itself.
    modulesFolder = dir + "/drives/c/Users/me/.norvak/modules";
  }
  // Also runs when SetUp skips or fails. In a skipped test dir is still empty, and the check keeps
  // the cleanup away from it.
  void TearDown() override {
    if (imported) {
      base::Command un(NORVAK_WSL_PATH, {"--unregister", "Debian"});
      un.Run().IgnoreError();
    }
    if (!dir.empty()) {
      // Detached first, so that the folder is no longer in use when it is removed.
      wsl::testing::DetachLeftoverDisks(dir);
      fs::remove_all(dir);
    }
    unsetenv("E2E_TEST_WSL_PATH");
    unsetenv("NORVAK_WSL_DIR");
    unsetenv("NORVAK_DRIVES_DIR");
  }
  std::string sh(const std::string& line) {
    base::Command cmd(NORVAK_WSL_PATH, {"-d", "Debian", "-u", "root", "-e", "sh", "-c", line});
    auto [out, err] = cmd.Output();
    EXPECT_FALSE(err) << line;
    return out;
  }

  std::string dir, modulesFolder;
  bool imported = false;
  base::Context ctx;
};

// The user's own plug-in goes to the host's backup and a link through the drive's automount
// takes its place; a second deployment relinks and keeps the backup; a reset brings the user's
// own back, and a reset with nothing linked fails.
TEST_F(DistroTest, TheLinkReachesTheSharedPluginAndAResetPutsTheUsersOwnBack) {
  sh("mkdir -p ~/.norvak/cli-plugins && echo own > ~/.norvak/cli-plugins/norvak-hello");
  WSLPlugins plugins(NewWSLHelper(), std::make_shared<integrated>(), modulesFolder);
  linuxImage image;
  const std::string work = dir + "/work";
  fs::create_directories(work);
  ASSERT_FALSE(plugins.deployCliPluginInWslDistros(ctx, image, "hello", work, "ref"));
  const std::string backup = modulesFolder + "/hello/backup/wsl-cli-plugins/Debian/norvak-hello";
  EXPECT_EQ(readAll(backup), "own\n");
  EXPECT_EQ(sh("readlink ~/.norvak/cli-plugins/norvak-hello"),
            "/mnt/c/Users/me/.norvak/modules/cli-plugins-wsl/norvak-hello\n");
  EXPECT_EQ(sh("cat ~/.norvak/cli-plugins/norvak-hello"), "linux plug-in\n");

  // The backup exists by now, so the old link is simply removed. Had it been backed up again, the
  // next line would no longer read "own".
  ASSERT_FALSE(plugins.deployCliPluginInWslDistros(ctx, image, "hello", work, "ref"));
  EXPECT_EQ(readAll(backup), "own\n");
  EXPECT_EQ(sh("cat ~/.norvak/cli-plugins/norvak-hello"), "linux plug-in\n");

  ASSERT_FALSE(plugins.resetWslCliPLugin(ctx, "hello"));
  // The test prints "file" only when the name is not a symbolic link, so the result shows that the
  // user's plug-in itself is back and not a link to it.
  EXPECT_EQ(sh("cat ~/.norvak/cli-plugins/norvak-hello; [ -L ~/.norvak/cli-plugins/norvak-hello ] || echo file"),
            "own\nfile\n");
  EXPECT_FALSE(fs::exists(backup));

  // With both the backup and the plug-in gone, the reset comes down to an rm of a missing name,
  // which fails.
  sh("rm ~/.norvak/cli-plugins/norvak-hello");
  base::Error err = plugins.resetWslCliPLugin(ctx, "hello");
  EXPECT_NE(err.Message().find("failed to reset cli plugin in WSL distro \"Debian\""), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace norvak::corehost::modules
