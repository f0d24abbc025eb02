#include "osmason/pkg/kindling/rootfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::osmason::kindling {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The mount points of this thread's mount namespace below dir, with their propagation.
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::ifstream in("/proc/thread-self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto f = base::Split(line, " ");
    if (f.size() < 7 || !base::HasPrefix(f[4], dir)) continue;
    out.push_back(f[4] + (base::HasPrefix(f[6], "shared:") ? " shared" : ""));
  }
  return out;
}

// A distribution's folders under a test folder, mounted in a mount namespace of one thread
// (which every command it starts shares): nothing reaches this machine's table.
class RootFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string t = dir_.path();
    l_.Mnt = t + "/mnt";
    l_.WslShared = l_.Mnt + "/host/wsl";
    l_.Dev = t + "/dev";
    l_.Root = t + "/root";
    l_.GuestServices = t + "/run/guest-services";
    l_.HostServices = t + "/run/host-services";
    l_.Telemetry = t + "/run/telemetry";
    l_.UsrLibWsl = t + "/usr/lib/wsl";
    l_.LibModules = t + "/lib/modules";
    l_.DataDisk = t + "/disk";
    l_.BinfmtMisc = t + "/binfmt_misc";
    l_.PidFile = t + "/run/kindling.pid";
    for (auto* d : {&l_.WslShared, &l_.Dev, &l_.Root, &l_.GuestServices, &l_.HostServices, &l_.Telemetry,
                    &l_.LibModules}) {
      fs::create_directories(*d);
    }
    fs::create_directories(t + "/legacy/data");
  }

  // Runs fn in a mount namespace of its own.
  template <typename F>
  void InNamespace(F fn) {
    base::Task("mount namespace", [&] {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root";
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      fn();
    }).Join();
  }

  platform::testing::TempDir dir_;
  Layout l_;
};

TEST_F(RootFSTest, TheMountTableBuildsTheRootAndTheEndOfTheRunTakesItAllDown) {
  InNamespace([&] {
    // The overlay stands as a tmpfs with the base image's folders; the legacy data
    // distribution's data is a mount point.
    ASSERT_EQ(mount("root", l_.Root.c_str(), "tmpfs", 0, nullptr), 0);
    for (auto* d : {"/run", "/var"}) fs::create_directories(l_.Root + d);
    const std::string data = dir_.Join("legacy/data");
    ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
    std::ofstream(data + "/state") << "engine";

    ASSERT_FALSE(wsl2Mounts(l_, data));
    std::stringstream ss;
    ss << std::ifstream(l_.Root + "/var/lib/state").rdbuf();
    EXPECT_EQ(ss.str(), "engine");
    auto mounts = MountsBelow(dir_.path());
    EXPECT_THAT(mounts, ::testing::Contains(l_.Root + "/mnt shared"));
    EXPECT_THAT(mounts, ::testing::Contains(l_.Root + "/run/desktop/mnt shared"));
    EXPECT_THAT(mounts, ::testing::Contains(l_.Root + "/lib/modules"));
    EXPECT_THAT(mounts, ::testing::Not(::testing::Contains(l_.Root + "/usr/lib/wsl")));  // no such folder
    // Legacy data is reachable as the VM's /var/lib only.
    EXPECT_THAT(mounts, ::testing::Not(::testing::Contains(data)));

    // A socket made in the VM's folder appears in the distribution's, and a mount in the
    // distribution's /mnt appears in the VM's copies.
    std::ofstream(l_.Root + "/run/guest-services/engine.sock") << "";
    EXPECT_TRUE(fs::exists(l_.GuestServices + "/engine.sock"));
    fs::create_directories(l_.WslShared + "/late");
    ASSERT_EQ(mount("late", (l_.WslShared + "/late").c_str(), "tmpfs", 0, nullptr), 0);
    std::ofstream(l_.WslShared + "/late/seen") << "";
    EXPECT_TRUE(fs::exists(l_.Root + "/run/desktop/mnt/host/wsl/late/seen"));

    undoEnvironment(l_, "norvak-desktop", nullptr);
    EXPECT_THAT(MountsBelow(l_.Root), ::testing::IsEmpty());
  });
}

TEST_F(RootFSTest, EveryRowIsTriedAndEachFailureIsALineOfTheError) {
  fs::remove_all(l_.Dev);
  fs::remove_all(l_.Telemetry);
  InNamespace([&] {
    ASSERT_EQ(mount("root", l_.Root.c_str(), "tmpfs", 0, nullptr), 0);
    for (auto* d : {"/run", "/var"}) fs::create_directories(l_.Root + d);
    const std::string data = l_.DataDisk + "/data";  // on the data disk: left where it is
    fs::create_directories(data);
    auto err = wsl2Mounts(l_, data);
    ASSERT_TRUE(err);
    auto lines = base::Split(err.Message(), "\n");
    ASSERT_EQ(lines.size(), 2u) << err.Message();
    EXPECT_THAT(lines[0], ::testing::StartsWith("mounting " + l_.Dev + " to " + l_.Root + "/dev: "));
    EXPECT_THAT(lines[1], ::testing::StartsWith("mounting " + l_.Telemetry + " to " + l_.Root + "/run/telemetry: "));
    // The rows after the failures ran.
    EXPECT_THAT(MountsBelow(l_.Root), ::testing::Contains(l_.Root + "/run/host-services"));
    undoEnvironment(l_, "norvak-desktop", nullptr);
  });
}

// Every user distribution runs the published guestlink as root: none of them may change it.
TEST_F(RootFSTest, TheGuestlinkProgramIsPublishedReadOnly) {
  l_.GuestlinkSource = dir_.Join("guestlink");
  std::ofstream(l_.GuestlinkSource) << "program";
  fs::create_directories(l_.WslShared + "/norvak-desktop");
  InNamespace([&] {
    ASSERT_FALSE(publishGuestlink(l_, "norvak-desktop"));
    const std::string dest = l_.WslDistroProxyDest("norvak-desktop");
    std::stringstream ss;
    ss << std::ifstream(dest).rdbuf();
    EXPECT_EQ(ss.str(), "program");
    int fd = open(dest.c_str(), O_WRONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    umount2(dest.c_str(), MNT_DETACH);
  });
}

TEST(MountIsoTest, AHostPathOfOneCharacterIsRefusedBeforeAnythingIsMounted) {
  Layout l;
  l.HostDrives = "/nonexistent-host-drives";
  auto err = mountIso(base::Context::Background(), l, "/nonexistent-data", "/", "/nonexistent-target");
  EXPECT_EQ(err.Message(), "parsing host path /");
  EXPECT_FALSE(fs::exists(l.HostDrives));
}

}  // namespace
}  // namespace norvak::osmason::kindling
