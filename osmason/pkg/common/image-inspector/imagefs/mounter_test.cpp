/*
 * Tests the mounters at three depths: option rewriting on plain descriptors, the choice of mounter
 * as seen through its errors, and real kernel mounts of layer folders. The mounting tests share a
 * fixture that builds the layers in a temporary directory and skips without root. They follow one
 * order: create the mounter, Mount, look through the target, Umount, then check what was removed
 * and what stayed.
 */
#include "osmason/pkg/common/image-inspector/imagefs/mounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::imageinspector::imagefs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
const base::Context kBg = base::Context::Background();

TEST(ReadonlyMounts, OverlaysLoseTheirUpperAndWorkFoldersAndALoneOneIsReadOnly) {
  // /u moves in front of /l1:/l0 as the top layer, "index=off" passes through, and "ro" is added
  // last because the overlay stands alone.
  std::vector<MountDescriptor> one = {{"overlay", "overlay", "", {"lowerdir=/l1:/l0", "workdir=/w", "upperdir=/u", "index=off"}}};
  EXPECT_THAT(ReadonlyMounts(one).front().Options, ElementsAre("lowerdir=/u:/l1:/l0", "index=off", "ro"));
  // A bind is left as it was, even when it is the only descriptor.
  std::vector<MountDescriptor> bind = {{"bind", "/x", "", {"rbind"}}};
  EXPECT_THAT(ReadonlyMounts(bind).front().Options, ElementsAre("rbind"));
  // With two descriptors neither gets "ro". The second has no upper folder, so it merely loses its
  // work folder.
  std::vector<MountDescriptor> two = {{"overlay", "overlay", "", {"lowerdir=/a", "upperdir=/b"}},
                                      {"overlay", "overlay", "", {"lowerdir=/c", "workdir=/w"}}};
  ReadonlyMounts(two);
  EXPECT_THAT(two[0].Options, ElementsAre("lowerdir=/b:/a"));
  EXPECT_THAT(two[1].Options, ElementsAre("lowerdir=/c"));
}

TEST(NewMounter, ChoosesByTheStorageDriver) {
  engineclient::api::types::image::InspectResponse i;
  i.GraphDriver.Name = "vfs";
  EXPECT_EQ(NewMounter(i).error().Message(), "graphdriver vfs not supported");
  // The message comes from NewOverlayMounter, which shows that both names lead there. It fails
  // before any scratch folder is made, so the default root is not touched.
  for (const char* overlay : {"overlay2", "overlay"}) {
    i.GraphDriver.Name = overlay;
    EXPECT_EQ(NewMounter(i).error().Message(), "empty graphdriver data") << overlay;
  }
  EXPECT_EQ(NewOverlayMounter(std::nullopt).error().Message(), "empty graphdriver data");
  // A lower folder alone is not enough, as the upper one is required.
  EXPECT_EQ(NewOverlayMounter(std::map<std::string, std::string>{{"LowerDir", "/x"}}).error().Message(),
            "cannot find upper dir");
}

// Layer folders as the overlay driver keeps them, mounted by the kernel.
class OverlayMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here passes over the test body, but TearDown still runs; target_ is empty then and
    // tells it to do nothing.
    if (::getuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const char* d : {"l0/etc", "l1/etc", "u/etc", "target", "run"}) fs::create_directories(dir_.path() + "/" + d);
    // Each layer holds a file of its own, so seeing all three in the target proves that every
    // layer is in the stack.
    std::ofstream(dir_.path() + "/l1/etc/base") << "lowest";
    std::ofstream(dir_.path() + "/l0/etc/middle") << "middle";
    std::ofstream(dir_.path() + "/u/etc/top") << "top";
    target_ = dir_.path() + "/target";
  }
  void TearDown() override {
    // Detaches lazily until nothing is mounted, so a mount left by a failed assertion goes even
    // when it is busy.
    if (!target_.empty()) while (::umount2(target_.c_str(), MNT_DETACH) == 0) {}
  }
  platform::testing::TempDir dir_;
  std::string target_;
};

TEST_F(OverlayMounterTest, LayersStackReadOnlyThroughShortLinksThatUmountRemoves) {
  auto m = NewOverlayMounter(std::map<std::string, std::string>{{"LowerDir", dir_.path() + "/l0:" + dir_.path() + "/l1"},
                                                               {"UpperDir", dir_.path() + "/u"}},
                             dir_.path() + "/run");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE expects success.
  ASSERT_FALSE((*m)->Mount(kBg, target_));
  const std::string scratch = (*m)->ScratchDir();
  // The links keep the order of LowerDir: l0, the upper of the two, is number 0.
  EXPECT_EQ(fs::read_symlink(scratch + "/r/0"), dir_.path() + "/l0");
  EXPECT_EQ(fs::read_symlink(scratch + "/r/1"), dir_.path() + "/l1");
  EXPECT_EQ(fs::read_symlink(scratch + "/r/u"), dir_.path() + "/u");
  for (const char* f : {"base", "middle", "top"}) EXPECT_TRUE(fs::exists(target_ + "/etc/" + f)) << f;
  // A stream that cannot open its file fails silently, so the check is whether the file exists
  // afterwards.
  std::ofstream(target_ + "/etc/new") << "x";
  EXPECT_FALSE(fs::exists(target_ + "/etc/new")) << "the mount is read-only";
  ASSERT_FALSE((*m)->Umount(kBg));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(dir_.path() + "/l1/etc/base")) << "the layers stay";
  EXPECT_FALSE(fs::exists(target_ + "/etc/top"));
}

TEST_F(OverlayMounterTest, OneLayerIsBoundReadOnlyAndAFailedUmountLeavesTheScratchFolder) {
  // Without LowerDir the mounter binds the upper folder instead of building an overlay.
  auto m = NewOverlayMounter(std::map<std::string, std::string>{{"UpperDir", dir_.path() + "/u"}}, dir_.path() + "/run");
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE((*m)->Mount(kBg, target_));
  EXPECT_TRUE(fs::exists(target_ + "/etc/top"));
  EXPECT_FALSE(fs::exists((*m)->ScratchDir() + "/r")) << "no links for one layer";
  std::ofstream(target_ + "/etc/new") << "x";
  // Looks in the source folder, because a write through a writable bind would land there.
  EXPECT_FALSE(fs::exists(dir_.path() + "/u/etc/new"));

  // A process inside the mount keeps it busy: the unmount fails and nothing is removed.
  int busy = ::open((target_ + "/etc").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  // The working directory inside the mount makes a plain unmount fail as busy.
  ASSERT_EQ(::chdir((target_ + "/etc").c_str()), 0);
  base::Error err = (*m)->Umount(kBg);
  // Leaves the mount before err is checked, so a failing assertion does not strand the process
  // inside it.
  ASSERT_EQ(::chdir("/"), 0);
  ::close(busy);
  ASSERT_TRUE(err) << "a busy mount unmounts";
  EXPECT_TRUE(err.Message().starts_with("failed to unmount " + target_)) << err.Message();
  EXPECT_TRUE(fs::exists((*m)->ScratchDir())) << "the scratch folder stays after a failed unmount";
  EXPECT_TRUE(fs::exists(dir_.path() + "/u/etc/top"));
  // With nothing holding the mount, the same mounter finishes the job: the second Umount unmounts
  // and removes the scratch folder.
  EXPECT_FALSE((*m)->Umount(kBg));
  EXPECT_FALSE(fs::exists((*m)->ScratchDir()));
}


// The engine's own storage: an image of two layers in podman's overlay driver, kept in a store
// of this test's, mounted from what its inspection reports.
TEST_F(OverlayMounterTest, PodmansOwnLayerFoldersOfATwoLayerImageStackReadOnly) {
  if (!base::LookPath("podman").ok()) GTEST_SKIP() << "no podman";
  const std::string d = dir_.path();
  // Storage and run state both sit in the temporary directory, apart from the images of the
  // machine.
  const std::vector<std::string> store = {"--root", d + "/storage", "--runroot", d + "/runroot", "--storage-driver",
                                          "overlay"};
  // Runs podman on that store and returns its trimmed output, standard error included. A failure
  // is recorded but does not stop the test.
  auto podman = [&](std::vector<std::string> args) {
    args.insert(args.begin(), store.begin(), store.end());
    base::Command c("podman", args);
    auto [out, err] = c.CombinedOutput();
    EXPECT_FALSE(err) << "podman " << base::Join(args, " ") << ": " << out;
    return std::string(base::TrimSpace(out));
  };
  fs::create_directories(d + "/base/etc");
  fs::create_directories(d + "/ctx");
  std::ofstream(d + "/base/etc/first") << "first layer";
  std::ofstream(d + "/ctx/second") << "second layer";
  std::ofstream(d + "/ctx/Containerfile") << "FROM localhost/layers:one\nCOPY second /etc/second\n";
  // The tar archive is imported as an image of one layer, and the COPY in the Containerfile adds
  // the second on top of it.
  base::Command tar("tar", {"-C", d + "/base", "-cf", d + "/one.tar", "."});
  ASSERT_FALSE(tar.Run());
  podman({"import", d + "/one.tar", "localhost/layers:one"});
  podman({"build", "--network", "none", "-t", "localhost/layers:two", d + "/ctx"});
  const std::string image = "localhost/layers:two";
  ASSERT_EQ(podman({"image", "inspect", "--format", "{{.GraphDriver.Name}}", image}), "overlay");
  const std::string lower = podman({"image", "inspect", "--format", "{{.GraphDriver.Data.LowerDir}}", image});
  const std::string upper = podman({"image", "inspect", "--format", "{{.GraphDriver.Data.UpperDir}}", image});
  // A lower folder must be reported, or Mount would bind the upper one and no stacking would be
  // tested.
  ASSERT_FALSE(lower.empty());
  // The upper folder is the layer that COPY made.
  ASSERT_TRUE(fs::exists(upper + "/etc/second")) << upper;

  auto m = NewOverlayMounter(std::map<std::string, std::string>{{"LowerDir", lower}, {"UpperDir", upper}}, d + "/run");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_FALSE((*m)->Mount(kBg, target_));
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The first file comes from the imported layer below, the second from the upper one.
  EXPECT_EQ(read(target_ + "/etc/first"), "first layer");
  EXPECT_EQ(read(target_ + "/etc/second"), "second layer");
  std::ofstream(target_ + "/etc/new") << "x";
  EXPECT_FALSE(fs::exists(target_ + "/etc/new")) << "the mount is read-only";
  ASSERT_FALSE((*m)->Umount(kBg));
  // The engine's layers are as they were, and its store still lists the image.
  EXPECT_FALSE(fs::exists(upper + "/etc/new"));
  EXPECT_TRUE(fs::exists(upper + "/etc/second"));
  // "image exists" answers through its exit status, so the check inside the helper is what catches
  // a lost image; the output is merely expected to be empty.
  EXPECT_EQ(podman({"image", "exists", image}), "");
  podman({"rmi", "-f", image, "localhost/layers:one"});
}

}  // namespace
}  // namespace norvak::osmason::common::imageinspector::imagefs
