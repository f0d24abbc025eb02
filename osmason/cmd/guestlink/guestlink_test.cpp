// The program's proxy run in a tree of its own: an overlay over this machine's root in a mount
// namespace of its own, so that the links in /usr/bin, the resources mount at /Norvak/host and
// the sockets and pid file in /run land in the overlay's upper folder and leave this machine
// alone. A mount.drvfs helper in the overlay stands in for WSL's drive mounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/testmain/wait.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GuestlinkProgram, ProxyBecomesReadyLinksTheToolsAndEndsOnSIGTERM) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace and the overlay";
  if (!base::LookPath("unshare").ok() || !base::LookPath("chroot").ok()) GTEST_SKIP() << "needs util-linux and coreutils";
  const std::string dir = "/var/tmp/guestlink-program-" + std::to_string(getpid());
  const std::string up = dir + "/up", root = "/mnt/wsl/norvak-desktop";
  fs::remove_all(dir);
  struct removed {
    std::string dir;
    ~removed() { fs::remove_all(dir); }
  } atEnd{dir};
  for (std::string d : {std::string("/sbin"), std::string("/etc"), root + "/cli-tools/usr/bin", root + "/shared-sockets/host-services"}) {
    fs::create_directories(up + d);
  }
  fs::create_directories(dir + "/work");
  fs::create_directories(dir + "/root");
  fs::create_directories(dir + "/resources/bin");
  std::ofstream(up + root + "/cli-tools/usr/bin/norvak") << "#!/bin/sh\n";
  std::ofstream(up + "/sbin/mount.drvfs") << "#!/bin/sh\nexec mount --bind " << dir << "/resources \"$2\"\n";
  fs::permissions(up + "/sbin/mount.drvfs", fs::perms(0755));
  std::ofstream(up + "/etc/group") << "root:x:0:\nnorvak:x:4242:alice\n";

  const std::string r = dir + "/root";
  const std::string enter = "set -e; mount -t overlay overlay -o lowerdir=/,upperdir=" + up + ",workdir=" + dir +
                            "/work " + r + "; for m in proc dev sys; do mount --rbind /$m " + r +
                            "/$m; done; exec chroot " + r + " sh -c 'exec \"$0\" \"$@\" 2>/stderr' \"$@\"";
  base::Command run("unshare", {"--mount", "--propagation", "private", "sh", "-c", enter, "sh", GUESTLINK_PATH, "proxy",
                                "--distro-name", "Ubuntu", "C:\\Program Files\\Norvak\\resources"});
  ASSERT_FALSE(run.Start());

  ASSERT_TRUE(testmain::WaitUntil([&] { return readFile(up + "/stderr").find("guestlink proxy has started\n") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << readFile(up + "/stderr");
  // The readiness line also stands bare, as corehost looks for it.
  EXPECT_THAT(readFile(up + "/stderr"), HasSubstr("\nguestlink proxy has started\n"));
  EXPECT_EQ(readFile(up + "/run/norvak-desktop-proxy.pid"), std::to_string(run.Pid()));
  for (const char* sock : {"/run/norvak.sock", "/run/norvak-cli.sock"}) {
    struct stat st;
    ASSERT_EQ(lstat((up + sock).c_str(), &st), 0) << sock;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << sock;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << sock;
    EXPECT_EQ(st.st_uid, 0u) << sock;
    EXPECT_EQ(st.st_gid, 4242u) << sock;
  }
  EXPECT_EQ(fs::read_symlink(up + "/usr/bin/norvak").string(), root + "/cli-tools/usr/bin/norvak");
  EXPECT_EQ(fs::read_symlink(up + "/usr/bin/norvak-credential-desktop.exe").string(),
            "/Norvak/host/bin/norvak-credential-desktop.exe");
  EXPECT_TRUE(fs::is_directory(up + "/mnt/wsl/norvak-desktop-bind-mounts/Ubuntu"));
  EXPECT_TRUE(fs::exists(up + root + "/shared-sockets/guest-services/distro-services/ubuntu.sock"));

  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_THAT(readFile(up + "/stderr"), HasSubstr("norvak-desktop-proxy has terminated on signal terminated"));
  EXPECT_FALSE(fs::exists(up + "/run/norvak-desktop-proxy.pid"));

  // The integration ends: the clean-up, flags before the command as corehost gives them,
  // removes the links; the resources mount went with the run's namespace, so its unmount fails.
  base::Command cleanup("unshare", {"--mount", "--propagation", "private", "sh", "-c", enter, "sh", GUESTLINK_PATH,
                                    "--norvak-desktop-root", root, "--distro-name", "Ubuntu", "cleanup-cli-tools"});
  EXPECT_TRUE(cleanup.Run());
  EXPECT_EQ(cleanup.ExitCode(), 1);
  EXPECT_THAT(readFile(up + "/stderr"), HasSubstr("unmounting application resources: unmounting /Norvak/host"));
  for (const char* link : {"/usr/bin/norvak", "/usr/bin/norvak-credential-desktop.exe", "/usr/bin/norvak-compose"}) {
    EXPECT_FALSE(fs::is_symlink(up + link)) << link;
  }
}

}  // namespace
}  // namespace norvak
