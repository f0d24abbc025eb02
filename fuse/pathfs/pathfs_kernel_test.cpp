// The node tree and the path layer under the kernel: a path file system over a host folder
// mounted with FUSE and driven by ordinary tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fuse/fusetest/loopbackfs.h"
#include "fuse/fusetest/testmount.h"
#include "fuse/nodefs/connector.h"
#include "fuse/pathfs/pathfs.h"

namespace norvak::fuse::pathfs {
namespace {

namespace fs = std::filesystem;

int Sh(const std::string& cmd) { return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str()); }

class PathFsMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    char tmpl[] = "/tmp/norvak-pathfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    backing = tmpl;
    PathNodeFsOptions o;
    o.ClientInodes = true;
    pfs = NewPathNodeFs(std::make_shared<fusetest::LoopbackFs>(backing), &o);
    // As the file-sharing mounts use it: long timeouts, so only notifications refresh.
    auto opts = std::make_shared<nodefs::Options>();
    opts->EntryTimeout = std::chrono::hours(1);
    opts->AttrTimeout = std::chrono::hours(1);
    if (negative) opts->NegativeTimeout = std::chrono::hours(1);
    conn = std::make_unique<nodefs::FileSystemConnector>(pfs->Root(), opts);
    conn->SetLogger([](std::string_view) {});
    auto m = fusetest::TestMount::Start(conn->RawFS());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mount = std::move(*m);
    mnt = mount->dir();
  }
  void TearDown() override {
    if (HasFailure() && mount) mount->AbortAtClose();
    mount.reset();
    conn.reset();
    if (!backing.empty()) fs::remove_all(backing);
  }

  bool negative = false;
  std::string backing, mnt;
  std::shared_ptr<PathNodeFs> pfs;
  std::unique_ptr<nodefs::FileSystemConnector> conn;
  std::unique_ptr<fusetest::TestMount> mount;
};

TEST_F(PathFsMountTest, ToolsRoundTripATree) {
  char src[] = "/tmp/norvak-pathfs-src-XXXXXX";
  ASSERT_NE(::mkdtemp(src), nullptr);
  std::string s = src;
  ASSERT_EQ(Sh("cd " + s + " && mkdir -p a/b/c && head -c 300000 /dev/urandom > a/big && echo hi > a/b/c/f"
                " && ln -s ../big a/b/link && ln a/big a/hard && chmod 0640 a/b/c/f"),
            0);
  EXPECT_EQ(Sh("cp -a " + s + "/a " + mnt + "/"), 0);
  EXPECT_EQ(Sh("diff -r " + s + "/a " + mnt + "/a"), 0);
  EXPECT_EQ(Sh("diff -r " + s + "/a " + backing + "/a"), 0);
  EXPECT_EQ(Sh("tar -C " + mnt + " -cf " + s + "/t.tar a && mkdir " + s + "/out && tar -C " + s +
                "/out -xf " + s + "/t.tar && diff -r " + s + "/a " + s + "/out/a"),
            0);
  EXPECT_EQ(Sh("mv " + mnt + "/a/b " + mnt + "/a/moved && test -f " + mnt + "/a/moved/c/f && test ! -e " + mnt +
                "/a/b"),
            0);
  EXPECT_EQ(Sh("rm -r " + mnt + "/a && test ! -e " + backing + "/a"), 0);
  fs::remove_all(s);
}

TEST_F(PathFsMountTest, HardLinksAreOneNode) {
  ASSERT_EQ(Sh("echo one > " + backing + "/x && ln " + backing + "/x " + backing + "/y"), 0);
  struct stat a, b;
  ASSERT_EQ(::stat((mnt + "/x").c_str(), &a), 0);
  ASSERT_EQ(::stat((mnt + "/y").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // the kernel sees one inode under two names
  EXPECT_EQ(a.st_nlink, 2u);
  ASSERT_EQ(::link((mnt + "/x").c_str(), (mnt + "/z").c_str()), 0);
  struct stat c;
  ASSERT_EQ(::stat((mnt + "/z").c_str(), &c), 0);
  EXPECT_EQ(c.st_ino, a.st_ino);
}

TEST_F(PathFsMountTest, ChangesBehindTheMountShowAfterNotify) {
  ASSERT_EQ(Sh("printf abc > " + backing + "/f"), 0);
  struct stat st;
  ASSERT_EQ(::stat((mnt + "/f").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 3);
  // Held open, so the kernel cannot drop the cached node under memory pressure and look it up
  // afresh, which would show the change without any notice.
  const int held = ::open((mnt + "/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(Sh("printf abcdef > " + backing + "/f && printf new > " + backing + "/g"), 0);
  // Cached for an hour until told.
  ASSERT_EQ(::stat((mnt + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(pfs->Notify("f"), OK);
  ASSERT_EQ(::stat((mnt + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  ::close(held);
}

class NegativeCacheMountTest : public PathFsMountTest {
 protected:
  void SetUp() override {
    negative = true;
    PathFsMountTest::SetUp();
  }
};

TEST_F(NegativeCacheMountTest, AnEntryNotificationDropsANegativeEntry) {
  ASSERT_EQ(Sh("mkdir " + backing + "/d"), 0);
  struct stat st;
  ASSERT_NE(::stat((mnt + "/d/new").c_str(), &st), 0);
  ASSERT_EQ(Sh("printf x > " + backing + "/d/new"), 0);
  EXPECT_NE(::stat((mnt + "/d/new").c_str(), &st), 0) << "the kernel keeps the negative entry";
  // d is known and new is not: the notification names new under d.
  EXPECT_EQ(pfs->Notify("d/new/deeper"), OK);
  EXPECT_EQ(::stat((mnt + "/d/new").c_str(), &st), 0);
}

TEST_F(PathFsMountTest, AnUnlinkedFileStaysReadableThroughItsHandle) {
  int fd = ::open((mnt + "/tmpfile").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  ASSERT_EQ(::unlink((mnt + "/tmpfile").c_str()), 0);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  ::close(fd);
}

// While the kernel still holds a submount's root (a descriptor on it) no FORGET comes; the wait
// for it ends with the caller's context, and the submount is gone all the same.
TEST_F(PathFsMountTest, AnEndedContextEndsTheWaitForTheKernelsForget) {
  char tmpl[] = "/tmp/norvak-pathfs-sub-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string subBacking = tmpl;
  ASSERT_EQ(Sh("printf inner > " + subBacking + "/f"), 0);
  PathNodeFsOptions o;
  auto sub = NewPathNodeFs(std::make_shared<fusetest::LoopbackFs>(subBacking), &o);
  ASSERT_EQ(pfs->Mount("sub", sub->Root(), nullptr), OK);
  int held = ::open((mnt + "/sub").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(held, 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn->Unmount(ctx, pfs->Node("sub").get()), OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_EQ(pfs->Node("sub"), nullptr);
  ::close(held);
  fs::remove_all(subBacking);
}

TEST_F(PathFsMountTest, GitWorksOnTheMount) {
  if (Sh("command -v git") != 0) GTEST_SKIP() << "no git";
  EXPECT_EQ(Sh("cd " + mnt + " && git init -q r && cd r && echo a > a && git add a && git -c user.name=t"
                " -c user.email=t@t commit -qm one && git mv a b && git -c user.name=t -c user.email=t@t"
                " commit -qm two && git fsck && git checkout -q HEAD~1 && test -f a"),
            0);
}

}  // namespace
}  // namespace norvak::fuse::pathfs
