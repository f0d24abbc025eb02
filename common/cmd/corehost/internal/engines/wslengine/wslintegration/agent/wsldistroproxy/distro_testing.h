// For tests: a user distribution in the wsl stand-in, reached as wsl.exe where the product
// looks for it. Its root is a static busybox with every applet (sh, ps, addgroup, ...), the users
// root and alice, and a stand-in for the distribution helper at its usual place and for the
// command-line tool on the search path.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy::testing {

class UserDistro {
 public:
  // Skips the test when the machine cannot run one.
  static bool Available(std::string* why) {
    if (geteuid() != 0) {
      *why = "the wsl stand-in's distributions need root";
      return false;
    }
    if (!base::LookPath("busybox").ok()) {
      *why = "no busybox (scripts/setup installs busybox-static)";
      return false;
    }
    return true;
  }

  // Imports the distribution `name` under a fresh folder of prefix + pid.
  UserDistro(const std::string& prefix, std::string name) : name(std::move(name)) {
    namespace fs = std::filesystem;
    wsl::testing::RemoveLeftovers(prefix);
    dir = prefix + std::to_string(getpid());
    fs::remove_all(dir);
    fs::create_directories(dir + "/bin");
    fs::create_symlink(NORVAK_WSL_PATH, dir + "/bin/wsl.exe");
    setenv("E2E_TEST_WSL_PATH", (dir + "/bin/wsl.exe").c_str(), 1);
    setenv("NORVAK_WSL_DIR", (dir + "/wsl").c_str(), 1);
    std::string tarball = dir + "/distro.tar";
    MakeImage(dir + "/image", tarball);
    // The system distribution publishes guestlink in the folder every distribution shares at
    // /mnt/wsl, which hides the image's own /mnt/wsl: the helper stands there.
    fs::create_directories(dir + "/wsl/shared/wsl/norvak-desktop");
    fs::copy_file(TEST_HELPER_PATH, dir + "/wsl/shared/wsl/norvak-desktop/guestlink");
    base::Command imp(NORVAK_WSL_PATH, {"--import", this->name, dir + "/install", tarball});
    EXPECT_FALSE(imp.Run());
    fs::remove_all(dir + "/image");
    fs::remove(tarball);
  }
  ~UserDistro() {
    base::Command un(NORVAK_WSL_PATH, {"--unregister", name});
    un.Run().IgnoreError();
    std::filesystem::remove_all(dir);
    unsetenv("E2E_TEST_WSL_PATH");
    unsetenv("NORVAK_WSL_DIR");
  }

  // Runs a command line as root in the distribution; its standard output.
  std::string Sh(const std::string& command) {
    base::Command cmd(NORVAK_WSL_PATH, {"-d", name, "-u", "root", "-e", "sh", "-c", command});
    auto [out, err] = cmd.Output();
    return out;
  }

  static void MakeImage(const std::string& root, const std::string& tarball) {
    namespace fs = std::filesystem;
    for (auto d : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/etc", "/root", "/home/alice", "/tmp", "/run", "/mnt/wsl"}) {
      fs::create_directories(root + d);
    }
    fs::permissions(root + "/tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::copy_file(*base::LookPath("busybox"), root + "/bin/busybox");
    base::Command list(root + "/bin/busybox", {"--list"});
    auto [applets, err] = list.Output();
    EXPECT_FALSE(err);
    for (const std::string& applet : base::Fields(applets)) {
      if (applet != "busybox") fs::create_symlink("busybox", root + "/bin/" + applet);
    }
    // Debian's static busybox has no addgroup: the distribution gets the real groupadd and
    // usermod with the libraries they load.
    for (const char* tool : {"/usr/sbin/groupadd", "/usr/sbin/usermod"}) {
      EXPECT_FALSE(wsl::testing::CopyWithLibraries(tool, root));
    }
    fs::copy_file("/etc/login.defs", root + "/etc/login.defs");
    fs::copy_file(TEST_HELPER_PATH, root + "/usr/bin/norvak");
    std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n";
    std::ofstream(root + "/etc/group") << "root:x:0:\nalice:x:1000:\n";
    EXPECT_EQ(chown((root + "/home/alice").c_str(), 1000, 1000), 0);
    base::Command tar("tar", {"-C", root, "-cf", tarball, "."});
    EXPECT_FALSE(tar.Run());
  }

  std::string name;
  std::string dir;
};

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy::testing
