#include "osmason/pkg/common/image-inspector/imagefs/mounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/env_testing.h"

namespace norvak::osmason::common::imageinspector::imagefs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
const base::Context kBg = base::Context::Background();

TEST(ReadonlyMounts, OverlaysLoseTheirUpperAndWorkFoldersAndALoneOneIsReadOnly) {
  std::vector<MountDescriptor> one = {{"overlay", "overlay", "", {"lowerdir=/l1:/l0", "workdir=/w", "upperdir=/u", "index=off"}}};
  EXPECT_THAT(ReadonlyMounts(one).front().Options, ElementsAre("lowerdir=/u:/l1:/l0", "index=off", "ro"));
  std::vector<MountDescriptor> bind = {{"bind", "/x", "", {"rbind"}}};
  EXPECT_THAT(ReadonlyMounts(bind).front().Options, ElementsAre("rbind"));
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
  i.GraphDriver.Name = "overlay";
  EXPECT_EQ(NewMounter(i).error().Message(), "graphdriver overlay not supported");
  EXPECT_EQ(NewOverlayMounter(std::nullopt).error().Message(), "empty graphdriver data");
  EXPECT_EQ(NewOverlayMounter(std::map<std::string, std::string>{{"LowerDir", "/x"}}).error().Message(),
            "cannot find upper dir");
}

// Layer folders as the overlay driver keeps them, mounted by the kernel.
class OverlayMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const char* d : {"l0/etc", "l1/etc", "u/etc", "target", "run"}) fs::create_directories(dir_.path() + "/" + d);
    std::ofstream(dir_.path() + "/l1/etc/base") << "lowest";
    std::ofstream(dir_.path() + "/l0/etc/middle") << "middle";
    std::ofstream(dir_.path() + "/u/etc/top") << "top";
    target_ = dir_.path() + "/target";
  }
  void TearDown() override {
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
  ASSERT_FALSE((*m)->Mount(kBg, target_));
  const std::string scratch = (*m)->ScratchDir();
  EXPECT_EQ(fs::read_symlink(scratch + "/r/0"), dir_.path() + "/l0");
  EXPECT_EQ(fs::read_symlink(scratch + "/r/1"), dir_.path() + "/l1");
  EXPECT_EQ(fs::read_symlink(scratch + "/r/u"), dir_.path() + "/u");
  for (const char* f : {"base", "middle", "top"}) EXPECT_TRUE(fs::exists(target_ + "/etc/" + f)) << f;
  std::ofstream(target_ + "/etc/new") << "x";
  EXPECT_FALSE(fs::exists(target_ + "/etc/new")) << "the mount is read-only";
  ASSERT_FALSE((*m)->Umount(kBg));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(dir_.path() + "/l1/etc/base")) << "the layers stay";
  EXPECT_FALSE(fs::exists(target_ + "/etc/top"));
}

TEST_F(OverlayMounterTest, OneLayerIsBoundReadOnlyAndAFailedUmountLeavesTheScratchFolder) {
  auto m = NewOverlayMounter(std::map<std::string, std::string>{{"UpperDir", dir_.path() + "/u"}}, dir_.path() + "/run");
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE((*m)->Mount(kBg, target_));
  EXPECT_TRUE(fs::exists(target_ + "/etc/top"));
  EXPECT_FALSE(fs::exists((*m)->ScratchDir() + "/r")) << "no links for one layer";
  std::ofstream(target_ + "/etc/new") << "x";
  EXPECT_FALSE(fs::exists(dir_.path() + "/u/etc/new"));

  // A process inside the mount keeps it busy: the unmount fails and nothing is removed.
  int busy = ::open((target_ + "/etc").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::chdir((target_ + "/etc").c_str()), 0);
  base::Error err = (*m)->Umount(kBg);
  ASSERT_EQ(::chdir("/"), 0);
  ::close(busy);
  ASSERT_TRUE(err) << "a busy mount unmounts";
  EXPECT_TRUE(err.Message().starts_with("failed to unmount " + target_)) << err.Message();
  EXPECT_TRUE(fs::exists((*m)->ScratchDir())) << "the scratch folder stays after a failed unmount";
  EXPECT_TRUE(fs::exists(dir_.path() + "/u/etc/top"));
  EXPECT_FALSE((*m)->Umount(kBg));
  EXPECT_FALSE(fs::exists((*m)->ScratchDir()));
}

}  // namespace
}  // namespace norvak::osmason::common::imageinspector::imagefs
