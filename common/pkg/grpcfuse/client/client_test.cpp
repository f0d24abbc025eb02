// The client file system mounted with FUSE in the kernel, over the host file server on a
// Unix socket, driven by ordinary tools.
#include "common/pkg/grpcfuse/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/server/server_testing.h"
#include "fuse/fusetest/testmount.h"
#include "fuse/nodefs/connector.h"

namespace norvak::grpcfuse::client {
namespace {

namespace stdfs = std::filesystem;

int Sh(const std::string& cmd) { return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str()); }

class ClientMountTest : public server::testing::FileServerFixture {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    FileServerFixture::SetUp();
    auto conn = DialGRPC("unix", socket_);
    ASSERT_TRUE(conn.ok());
    gfs_ = std::make_shared<GrpcFs>(pb::PathFS::NewStub(*conn), 2);
    fuse::pathfs::PathNodeFsOptions o;
    o.ClientInodes = true;
    pfs_ = fuse::pathfs::NewPathNodeFs(gfs_, &o);
    auto opts = std::make_shared<fuse::nodefs::Options>();
    opts->EntryTimeout = std::chrono::hours(1);
    opts->AttrTimeout = std::chrono::hours(1);
    conn_ = std::make_unique<fuse::nodefs::FileSystemConnector>(pfs_->Root(), opts);
    conn_->SetLogger([](std::string_view) {});
    auto m = fuse::fusetest::TestMount::Start(conn_->RawFS());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mount_ = std::move(*m);
    mnt_ = mount_->dir() + "/" + server::testing::kShare;
  }
  void TearDown() override {
    if (HasFailure() && mount_) mount_->AbortAtClose();
    mount_.reset();
    conn_.reset();
    if (host_) FileServerFixture::TearDown();
  }

  std::shared_ptr<GrpcFs> gfs_;
  std::shared_ptr<fuse::pathfs::PathNodeFs> pfs_;
  std::unique_ptr<fuse::nodefs::FileSystemConnector> conn_;
  std::unique_ptr<fuse::fusetest::TestMount> mount_;
  std::string mnt_;
};

TEST_F(ClientMountTest, ToolsRoundTripThroughTheHost) {
  char src[] = "/tmp/grpcfuse-client-src-XXXXXX";
  ASSERT_NE(::mkdtemp(src), nullptr);
  std::string s = src;
  ASSERT_EQ(Sh("cd " + s + " && mkdir -p a/b/c && head -c 3000000 /dev/urandom > a/big && echo hi > a/b/c/f"
                " && ln -s ../big a/b/link && chmod 0640 a/b/c/f"),
            0);
  EXPECT_EQ(Sh("cp -a " + s + "/a " + mnt_ + "/"), 0);
  EXPECT_EQ(Sh("diff -r " + s + "/a " + mnt_ + "/a"), 0);
  EXPECT_EQ(Sh("cmp " + s + "/a/big " + (share() / "a" / "big").string()), 0);
  EXPECT_EQ(Sh("tar -C " + mnt_ + " -cf " + s + "/t.tar a && mkdir " + s + "/out && tar -C " + s +
                "/out -xf " + s + "/t.tar && diff -r " + s + "/a " + s + "/out/a"),
            0);
  EXPECT_EQ(Sh("mv " + mnt_ + "/a/b " + mnt_ + "/a/moved && test -f " + mnt_ + "/a/moved/c/f && test ! -e " +
                (share() / "a" / "b").string()),
            0);
  EXPECT_EQ(Sh("truncate -s 10 " + mnt_ + "/a/big && test $(stat -c %s " + (share() / "a" / "big").string() +
                ") = 10"),
            0);
  EXPECT_EQ(Sh("rm -r " + mnt_ + "/a && test ! -e " + (share() / "a").string()), 0);
  stdfs::remove_all(s);
}

TEST_F(ClientMountTest, HostAnswersReachTheCaller) {
  struct stat st {};
  EXPECT_EQ(::stat((mnt_ + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  Put(share() / "f", "hello");
  auto [attr, status] = gfs_->GetAttr(std::string(server::testing::kShare) + "/f", nullptr);
  ASSERT_TRUE(status.Ok());
  EXPECT_EQ(attr->Size, 5u);
  EXPECT_TRUE(attr->IsRegular());
  // Operations the host is never asked about.
  EXPECT_EQ(gfs_->Access("x", 4, nullptr), ENOSYS);
  EXPECT_EQ(gfs_->GetXAttr("x", "user.a", nullptr).second, ENOSYS);
  EXPECT_EQ(gfs_->ListXAttr("x", nullptr).second, ENOSYS);
  EXPECT_EQ(gfs_->RemoveXAttr("x", "user.a", nullptr), ENOSYS);
  EXPECT_EQ(gfs_->SetXAttr("x", "user.a", {}, 0, nullptr), ENOSYS);
}

TEST(ClientTest, CallersAndTimesAreSentAsTheHostExpects) {
  GrpcFs g(nullptr, 7);
  auto none = g.CallerContext(nullptr);
  EXPECT_EQ(none.export_(), 7u);
  EXPECT_TRUE(none.has_owner());
  EXPECT_EQ(none.owner().uid(), 0u);
  fuse::Caller c{{1000, 100}, 42};
  auto some = g.CallerContext(&c);
  EXPECT_EQ(some.owner().uid(), 1000u);
  EXPECT_EQ(some.owner().gid(), 100u);
  EXPECT_EQ(some.pid(), 42u);

  EXPECT_EQ(UnixNanos(std::nullopt), 0);
  EXPECT_EQ(UnixNanos(fuse::TimePoint(std::chrono::seconds(2))), 2000000000);

  pb::GetAttrResponse resp;
  fuse::Attr a{};
  EXPECT_FALSE(ToFuseAttr(&a, resp));  // no attributes
  resp.mutable_attr()->set_sizeattr(9);
  EXPECT_FALSE(ToFuseAttr(&a, resp));  // no owner
  resp.mutable_attr()->mutable_owner()->set_uid(5);
  resp.mutable_attr()->set_mode(0100644);
  ASSERT_TRUE(ToFuseAttr(&a, resp));
  EXPECT_EQ(a.Size, 9u);
  EXPECT_EQ(a.Owner.Uid, 5u);
  EXPECT_TRUE(a.IsRegular());
}

}  // namespace
}  // namespace norvak::grpcfuse::client
