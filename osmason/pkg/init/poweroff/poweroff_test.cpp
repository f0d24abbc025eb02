#include "osmason/pkg/init/poweroff/poweroff.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norvak::osmason::init::poweroff {
namespace {

TEST(Mounts, DataDisksComeDownDeepestFirstAndNothingElse) {
  std::istringstream table(
      "overlay / overlay rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/vda1 /var/lib ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/vda1 /var/lib/norvak/x ext4 rw 0 0\n"
      "overlay /var/lib/norvak/x/merged overlay rw 0 0\n"
      "server:/e /mnt/nfs nfs rw 0 0\n"
      "tmpfs /var/libx tmpfs rw 0 0\n"
      "short line\n");
  auto mounts = ParseMounts(table);
  SortMounts(mounts);
  std::vector<std::string> order;
  for (const auto& m : mounts) {
    if (m.NeedToUnmount()) order.push_back(m.dest + (m.UnmountLazily() ? " (lazily)" : ""));
  }
  EXPECT_EQ((std::vector<std::string>{"/var/lib/norvak/x/merged", "/var/lib/norvak/x", "/var/lib", "/mnt/nfs (lazily)",
                                      "/var/libx"}),
            order);
}

TEST(Processes, SparedByNumberOrExecutable) {
  struct {
    int pid;
    std::string exe;
    bool kill;
  } cases[] = {
      {1, "/usr/bin/anything", false},   {42, "/usr/bin/anything", false},  // 42 is the caller
      {7, "", false},                    // kernel thread or gone
      {7, "/opt/x/netferry", false},     {7, "/bin/busybox", false},
      {7, "/sbin/getty", false},         {7, "/usr/bin/netferry2", true},
      {7, "/usr/bin/containerd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kill, ShouldKill(c.pid, 42, c.exe)) << c.pid << " " << c.exe;
}

}  // namespace
}  // namespace norvak::osmason::init::poweroff
