// Where the VM keeps its data, as a user meets it: the engine answers on a blank data disk, on
// the same disk again and on an installation that still keeps its data in the data
// distribution; a volume a container wrote survives a stop and a start; once the VM has ended,
// no mount and no loop device of the run is left.
#include <gtest/gtest.h>

#include "tests/product_test.h"

namespace norvak::producttest {
namespace {

constexpr const char* kSecret = "the users own bytes\n";

class ProductDataTest : public ProductE2ETest {
 protected:
  // The loop devices over a file of this test's folder: the attached data disks.
  std::vector<std::string> loopDevices() {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/sys/block", ec)) {
      const std::string name = e.path().filename();
      if (!name.starts_with("loop")) continue;
      const std::string backing = readFile(e.path().string() + "/loop/backing_file");
      if (base::Contains(backing, dir_)) found.push_back(name + " " + std::string(base::TrimSpace(backing)));
    }
    return found;
  }

  // The whole path answers: corehost, kindling, init, the engine, over netferry.
  void startAndCheckEngine() {
    startProduct();
    if (HasFatalFailure()) return;
    auto [ping, pingErr] = curl("/_ping");
    ASSERT_FALSE(pingErr) << pingErr.Message();
    ASSERT_EQ(ping, "OK");
  }

  void stopAndCheckNothingLeft() {
    stopProduct();
    EXPECT_EQ(loopDevices(), std::vector<std::string>{}) << "a data disk is still attached";
  }

  // Whether a file below dir holds exactly text.
  static bool holds(const std::string& dir, const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) == text.size() &&
          readFile(it->path()) == text) {
        return true;
      }
    }
    return false;
  }

  void writeVolume() {
    podman({"run", "--rm", "--network", "none", "-v", "keep:/keep", kImage, "sh", "-c",
            "printf '%s' \"$0\" > /keep/file", kSecret});
  }
  std::string readVolume() {
    return podman({"run", "--rm", "--network", "none", "-v", "keep:/keep", kImage, "cat", "/keep/file"});
  }
};

// The installation's first start makes the disk and formats it; the next start mounts the same
// file system, and the engine's images and volumes are where the user left them, also after
// the VM was killed.
TEST_F(ProductDataTest, ABlankDataDiskIsFormattedOnceAndKeepsAVolumeAcrossAStopAndAKilledVM) {
  startAndCheckEngine();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(base::Contains(output(), "detected no file system. Formatting")) << output();
  EXPECT_FALSE(loopDevices().empty()) << "the data disk is not attached";
  importBusybox();
  if (HasFatalFailure()) return;
  writeVolume();
  EXPECT_EQ(readVolume(), kSecret);
  // A network is the user's as much as a volume: it lives on the data disk too.
  podman({"network", "create", "kept"});
  stopAndCheckNothingLeft();
  if (HasFailure()) return;

  startAndCheckEngine();  // corehost's output is this start's alone
  if (HasFatalFailure()) return;
  const std::string second = output();
  EXPECT_TRUE(base::Contains(second, "detected existing ext4 file system")) << second;
  EXPECT_FALSE(base::Contains(second, "detected no file system")) << second;
  EXPECT_EQ(readVolume(), kSecret) << output();

  // A VM killed under the engine leaves the disk attached; the next start takes it again.
  podman({"run", "--rm", "--network", "none", "-v", "keep:/keep", kImage, "sh", "-c", "echo more >> /keep/file"});
  killVMAndStartAgain();
  if (HasFatalFailure()) return;
  EXPECT_EQ(readVolume(), std::string(kSecret) + "more\n") << output();
  EXPECT_EQ(podman({"network", "ls", "--filter", "name=kept", "--format", "{{.Name}}"}), "kept\n") << output();
  stopAndCheckNothingLeft();
}

// A legacy installation: the data distribution is registered already, storewell publishes its
// storage and kindling takes its data root from there.
TEST_F(ProductDataTest, TheLegacyDataDistributionKeepsAVolume) {
  // Registered where corehost keeps its distributions, as an older installation left it.
  base::Command import(NORVAK_WSL_PATH, {"--import", "norvak-desktop-data", root_ + "/legacy-data",
                                         app_ + "/resources/wsl/storewell.tar"});
  std::string importOut;
  import.Stdout = base::Stdio::Capture(&importOut);
  import.Stderr = base::Stdio::Capture(&importOut);
  ASSERT_FALSE(import.Run()) << importOut;

  startAndCheckEngine();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(base::Contains(output(), "--data-disk")) << output();
  EXPECT_EQ(loopDevices(), std::vector<std::string>{});
  importBusybox();
  if (HasFatalFailure()) return;
  writeVolume();
  stopAndCheckNothingLeft();
  if (HasFailure()) return;
  EXPECT_TRUE(holds(root_ + "/legacy-data/rootfs/data", kSecret)) << "the volume is not in the data distribution";

  startAndCheckEngine();
  if (HasFatalFailure()) return;
  EXPECT_EQ(readVolume(), kSecret) << output();
  stopAndCheckNothingLeft();
}

}  // namespace
}  // namespace norvak::producttest
