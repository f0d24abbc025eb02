/*
 * Tests WriteTree in a temporary folder: contents and modes of what it writes, and the names it
 * must refuse. An "outside" folder next to the root shows whether a refused write got out.
 */
#include "osmason/pkg/init/pkg/kubernetes/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"

namespace norvak::osmason::init::kubernetes {
namespace {

namespace fs = std::filesystem;

class WriteTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kube-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "outside");
    root_ = (dir_ / "pki").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string root_;
};

TEST_F(WriteTreeTest, WritesNestedFilesWithTheirModes) {
  ASSERT_FALSE(WriteTree({{"ca.crt", "cert"}, {"ca.key", "secret"}, {"etcd/peer.key", "k"}, {"sa.pub", "pub"}}, root_,
                         PKIFileMode));
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
  } cases[] = {{"ca.crt", "cert", 0644}, {"ca.key", "secret", 0600}, {"etcd/peer.key", "k", 0600}, {"sa.pub", "pub", 0644}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.content, kubetest::ReadFile(fs::path(root_) / c.name)) << c.name;
    EXPECT_EQ(c.mode, kubetest::FileMode(fs::path(root_) / c.name)) << c.name;
  }
  EXPECT_EQ(0755u, kubetest::FileMode(fs::path(root_) / "etcd"));
  // A key written over a wider file takes the narrow mode all the same.
  fs::permissions(fs::path(root_) / "ca.key", fs::perms::all);
  // The file already exists with all permissions, so the mode passed to open has no effect and
  // only the later fchmod can narrow it.
  ASSERT_FALSE(WriteTree({{"ca.key", "new"}}, root_, PKIFileMode));
  EXPECT_EQ(0600u, kubetest::FileMode(fs::path(root_) / "ca.key"));
}

TEST_F(WriteTreeTest, NamesNeverLeaveTheFolder) {
  fs::create_directories(root_);
  fs::create_symlink(dir_ / "outside", fs::path(root_) / "link");
  fs::create_symlink(dir_ / "outside" / "target", fs::path(root_) / "file-link");
  // The names cover an absolute path, ".." at the start and further in, an empty name, a link as a
  // folder on the way and a link as the file itself.
  for (const char* name : {"/etc/passwd", "../escape", "etcd/../../escape", "", "link/x.key", "file-link"}) {
    EXPECT_TRUE(WriteTree({{name, "x"}}, root_, PKIFileMode)) << name;
  }
  // The links point into this folder, so following either would leave a file here.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

}  // namespace
}  // namespace norvak::osmason::init::kubernetes
