// The node API under the kernel: a small tree of in-memory files, as the secrets file
// system builds it, mounted and read and written with ordinary calls.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fuse/fs/fs.h"

namespace norvak::fuse::fs {
namespace {

// A flat directory whose files are added once the tree is built.
struct SecretsRoot : Inode, NodeOnAdder {
  void OnAdd(Context& ctx) override {
    for (const auto& [name, text] : {std::pair{"token", "s3cr3t"}, std::pair{"empty", ""}}) {
      auto f = std::make_shared<MemRegularFile>();
      f->Data.assign(text, text + std::strlen(text));
      f->Attr.Mode = 0600;
      AddChild(name, NewPersistentInode(ctx, f, fs::StableAttr{S_IFREG, 0, 0}), false);
    }
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NodeMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    char tmpl[] = "/tmp/norvak-nodefs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (mounted) mounted.reset();
    if (!dir.empty()) {
      ::umount2(dir.c_str(), MNT_DETACH);
      std::filesystem::remove_all(dir);
    }
  }
  std::string dir;
  std::unique_ptr<MountedFS> mounted;
};

TEST_F(NodeMountTest, AnInMemoryTreeIsReadAndWrittenThroughTheKernel) {
  auto m = Mount(dir, std::make_shared<SecretsRoot>());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  mounted = std::move(*m);
  EXPECT_EQ(ReadAll(dir + "/token"), "s3cr3t");
  EXPECT_EQ(ReadAll(dir + "/empty"), "");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0600));
  EXPECT_NE(::stat((dir + "/missing").c_str(), &st), 0);

  int fd = ::open((dir + "/token").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XY", 2, 8), 2);
  ::close(fd);
  EXPECT_EQ(ReadAll(dir + "/token"), std::string("s3cr3t\0\0XY", 10));
  ASSERT_EQ(::truncate((dir + "/token").c_str(), 2), 0);
  EXPECT_EQ(ReadAll(dir + "/token"), "s3");

  // Creating is refused: the tree is the file system's own.
  EXPECT_LT(::open((dir + "/new").c_str(), O_CREAT | O_WRONLY, 0600), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(std::system(("ls " + dir + " | sort | tr '\\n' ' ' | grep -qx 'empty token '").c_str()), 0);
  EXPECT_FALSE(mounted->Unmount());
}

TEST_F(NodeMountTest, MountingOnAFileFails) {
  std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  auto m = Mount(file, std::make_shared<SecretsRoot>());
  EXPECT_FALSE(m.ok());
}

}  // namespace
}  // namespace norvak::fuse::fs
