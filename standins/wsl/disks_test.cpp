#include "standins/wsl/disks.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/windows/vhdx/vhdx.h"
#include "standins/wsl/wsl_testing.h"

namespace norvak::wsl {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::IsEmpty;

class AttachedDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "needs loop devices";
    setenv("NORVAK_DRIVES_DIR", (standIn_.dir() + "/drives").c_str(), 1);
    ASSERT_FALSE(testing::MakeImage(dir() + "/image-work", dir() + "/image.tar"));
    ASSERT_EQ(Run({"--import", "alpha", dir() + "/alpha", dir() + "/image.tar"}).second, 0);
    fs::create_directories(dir() + "/disks");
  }
  void TearDown() override { unsetenv("NORVAK_DRIVES_DIR"); }

  const std::string& dir() const { return standIn_.dir(); }

  // Standard output and exit status of the stand-in.
  std::pair<std::string, int> Run(std::vector<std::string> args) {
    base::Command cmd(NORVAK_WSL_PATH, std::move(args));
    auto [out, err] = cmd.Output();
    return {out, cmd.ExitCode()};
  }
  std::string InAlpha(const std::string& script) { return Run({"-d", "alpha", "-e", "sh", "-c", script}).first; }

  // A new disk and the suffix its wwid ends with.
  std::string NewDisk(const std::string& name) {
    const std::string path = dir() + "/disks/" + name + ".vhdx";
    EXPECT_FALSE(windows::vhdx::Create(path, 64 << 20));
    auto meta = windows::vhdx::Metadata(path);
    EXPECT_TRUE(meta.ok());
    std::string suffix;
    for (size_t i : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}) suffix += base::Sprintf("%02x", meta->ID[i]);
    suffixes_[path] = suffix;
    return path;
  }

  // The loop devices of this machine backed by a file of this test.
  std::vector<std::string> OurLoopDevices() {
    base::Command losetup("losetup", {"--list", "--noheadings", "--output", "NAME,BACK-FILE"});
    auto [out, err] = losetup.Output();
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> ours;
    for (const auto& line : base::Split(out, "\n")) {
      if (line.find(dir()) != std::string::npos) ours.push_back(line);
    }
    return ours;
  }

  testing::ScopedStandIn standIn_{"/tmp/norvak-wsldisks-test-", NORVAK_WSL_PATH};
  std::map<std::string, std::string> suffixes_;
};

TEST_F(AttachedDiskTest, DisksAppearAsScsiDisksInEveryDistributionAndGoWithoutALoopDevice) {
  const std::string first = NewDisk("first"), second = NewDisk("second");

  // Attached before the distribution starts: there at its start.
  ASSERT_EQ(Run({"--mount", first, "--vhd", "--bare"}).second, 0);
  EXPECT_THAT(InAlpha("cat /sys/block/sda/device/wwid"), EndsWith(suffixes_[first] + "\n"));
  EXPECT_EQ(InAlpha("test -b /dev/sda && echo block"), "block\n");
  EXPECT_EQ(OurLoopDevices().size(), 1u);

  // Attached while it runs: there at once.
  ASSERT_EQ(Run({"--mount", second, "--vhd", "--bare"}).second, 0);
  EXPECT_THAT(InAlpha("cat /sys/block/sdb/device/wwid"), EndsWith(suffixes_[second] + "\n"));
  EXPECT_EQ(InAlpha("test -b /dev/sdb && echo block"), "block\n");

  // What is written to a disk is there when it is attached again.
  EXPECT_EQ(InAlpha("echo kept on the disk > /dev/sda && echo written"), "written\n");
  ASSERT_EQ(Run({"--unmount", first}).second, 0);
  EXPECT_EQ(InAlpha("test -e /dev/sda || test -e /sys/block/sda || echo gone"), "gone\n");
  EXPECT_EQ(OurLoopDevices().size(), 1u);
  ASSERT_EQ(Run({"--mount", first, "--vhd", "--bare"}).second, 0);
  EXPECT_EQ(InAlpha("read line < /dev/sda; echo $line"), "kept on the disk\n");

  // Detaching every disk leaves no loop device and no node behind.
  ASSERT_EQ(Run({"--unmount"}).second, 0);
  EXPECT_THAT(OurLoopDevices(), IsEmpty());
  EXPECT_EQ(InAlpha("test -e /dev/sda || test -e /dev/sdb || echo gone"), "gone\n");
}

}  // namespace
}  // namespace norvak::wsl
