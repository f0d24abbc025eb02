/*
 * Provokes the race for a free loop device on the real kernel and checks that attaching moves on
 * to another one. One file takes the device just found free, then a second file is offered that
 * same number first. It needs access to loop devices and skips itself without it.
 */
#include "standins/wardhold/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"

namespace norvak::wardhold {
namespace {

namespace fs = std::filesystem;

// Another test attaches the device that was found free just before this one could.
TEST(LoopDevices, ADeviceTakenMeanwhileGivesWayToTheNextFreeOne) {
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  char tmpl[] = "/tmp/wardhold-loop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto disk = [&](const std::string& name) {
    const std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 1 << 20), 0);
    return fd;
  };
  const int other = disk("other"), ours = disk("ours");

  auto free = FreeLoopDevice();
  ASSERT_TRUE(free.ok()) << free.error().Message();
  const int stale = *free;
  // This callback repeats one number, so if another program holds that device the attempts run out
  // and an error comes back.
  auto taken = AttachFreeLoop(other, [&]() -> base::Result<int> { return stale; });
  if (!taken.ok()) {  // another program was quicker still; the case needs a device of ours
    ::close(other);
    ::close(ours);
    fs::remove_all(dir);
    GTEST_SKIP() << taken.error().Message();
  }
  int asked = 0;
  auto attached = AttachFreeLoop(ours, [&]() -> base::Result<int> {
    // The first call names the taken device, which answers EBUSY; later calls ask the kernel
    // afresh.
    return ++asked == 1 ? base::Result<int>(stale) : FreeLoopDevice();
  });
  std::string backing;
  if (attached.ok()) {
    // Read before the descriptor is closed, since the last close detaches the file.
    std::ifstream(base::Sprintf("/sys/block/loop%d/loop/backing_file", attached->first)) >> backing;
    ::close(attached->second);
  }
  ::close(taken->second);
  ::close(other);
  ::close(ours);
  // Cleanup comes before the assertions, because a failed ASSERT returns at once.
  fs::remove_all(dir);
  ASSERT_TRUE(attached.ok()) << attached.error().Message();
  EXPECT_NE(attached->first, stale);
  EXPECT_GE(asked, 2);
  EXPECT_EQ(backing, dir + "/ours");
}

}  // namespace
}  // namespace norvak::wardhold
