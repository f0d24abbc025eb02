/*
 * Checks path cleaning and deletes against a temporary tree in which one folder plays the
 * container's root and its sibling the VM's own files. The deletes get only a descriptor of the
 * container root, as in the service. The last test keeps changing the tree from a second task
 * during the deletes and then checks that the outside file survived.
 */
#include "osmason/pkg/common/container-filesystem/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::containerfs {
namespace {

namespace fs = std::filesystem;

TEST(ContainerPath, NeverClimbsAboveTheRoot) {
  // "a/../../b" shows both effects: the first ".." cancels a, and the second has nothing left to
  // climb and is dropped.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {"../../etc", "/etc"}, {"/etc//ssl/./certs/", "/etc/ssl/certs"}, {"a/../../b", "/b"}}) {
    EXPECT_EQ(containerPath(in), want) << in;
  }
}

// A container's root (<tmp>/root) beside files of the VM (<tmp>/vm) that no delete may reach.
class DeleteInRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    vm_ = dir_.path() + "/vm";
    fs::create_directories(root_ + "/data/sub");
    fs::create_directories(vm_ + "/data/sub");
    std::ofstream(vm_ + "/data/sub/precious") << "vm";
    fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks fd_
    // before closing it.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  platform::testing::TempDir dir_;
  std::string root_, vm_;
  int fd_ = -1;
};

TEST_F(DeleteInRootTest, FoldersFilesAndLinksGoTargetsAndOutsideStay) {
  std::ofstream(root_ + "/data/sub/f") << "x";
  fs::create_directories(root_ + "/kept");
  fs::create_directory_symlink("/kept", root_ + "/abs-link");
  // Resolved in the container, /data is the container's own, not the VM's.
  fs::create_directory_symlink(vm_, root_ + "/vm-link");
  // An error converts to true, so EXPECT_FALSE means that the delete succeeded.
  EXPECT_FALSE(deleteInRoot(fd_, "/abs-link"));
  EXPECT_TRUE(fs::exists(root_ + "/kept")) << "the link went, not its target";
  // Looks at the link itself. A plain exists would follow it to "/kept" on the test machine and
  // say nothing about the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/abs-link")));
  EXPECT_FALSE(deleteInRoot(fd_, "../../data"));
  EXPECT_FALSE(fs::exists(root_ + "/data"));
  EXPECT_FALSE(deleteInRoot(fd_, "/never/there"));
  EXPECT_TRUE(fs::exists(vm_ + "/data/sub/precious"));
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(deleteInRoot(fd_, "/fifo").Message(), "invalid operation");
  EXPECT_EQ(deleteInRoot(fd_, "/").Message(), "invalid operation");
}

// The container swaps its folder for a link to a VM path while deletes go on: the link's
// absolute target resolves inside the container, so the VM's files stay.
TEST_F(DeleteInRootTest, AFolderSwappedForALinkMidRequestCannotLeadOutside) {
  std::atomic<bool> done{false};
  base::Task swapper("swapper", [&] {
    const std::string d = root_ + "/data", tmp = root_ + "/data.tmp";
    while (!done) {
      // Errors are dropped throughout the loop, since the deletes race with its steps and may have
      // removed what they need.
      std::error_code ec;
      fs::create_directories(tmp + "/sub", ec);
      std::ofstream(tmp + "/sub/precious") << "container";
      fs::remove_all(d, ec);
      fs::rename(tmp, d, ec);
      fs::remove_all(d, ec);
      fs::create_directory_symlink(vm_ + "/data", d, ec);
      fs::create_directory_symlink("../../../" + fs::path(vm_).filename().string() + "/data", tmp, ec);
      fs::remove(d, ec);
      fs::rename(tmp, d, ec);
      fs::remove(d, ec);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Success and failure are both acceptable, depending on what /data is at that moment; only the
    // outside file counts.
    deleteInRoot(fd_, "/data/sub/precious").IgnoreError();
    deleteInRoot(fd_, "/data/sub").IgnoreError();
  }
  done = true;
  // The swapper must have ended before the result is checked and the tree is removed.
  swapper.Join();
  EXPECT_TRUE(fs::exists(vm_ + "/data/sub/precious"));
}

}  // namespace
}  // namespace norvak::osmason::common::containerfs
