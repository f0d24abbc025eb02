// init in the local VM sharing a host folder through the gRPC file server.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/pkg/grpcfuse/fileserver/fileserver.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "osmason/cmd/init/localvm_test.h"
#include "platform/pipe.h"
#include "platform/winfs/winfs.h"

namespace initvmtest {
namespace {

class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY) >= 0;
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Awaits an event of mask on the entry name; false when the patience runs out first.
  bool Await(const std::string& name, uint32_t mask) {
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      alignas(inotify_event) char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if ((ev->mask & mask) && ev->len > 0 && name == ev->name) return true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// A host folder shared into the VM as the product shares it: the host's file server is the
// forwarded host service "filesystem" (its socket in the VM folder), init's "fs" task mounts
// it at /host_mnt over gRPC-FUSE, and the host's change watcher reaches the VM's Event
// service through init's relay in the same folder. Files cross both ways, each side sees the
// other's changes, and the mount outlives a restart of the file server.
TEST_F(LocalVM, HostFolderSharedThroughGrpcFuse) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  const fs::path drives = dir_ / "drives", share = drives / "c" / "Users" / "me" / "share";
  fs::create_directories(share);
  fs::create_directories(dir_ / "pipes");
  fs::permissions(dir_ / "pipes", fs::perms::owner_all);
  ::setenv("NORVAK_PIPE_DIR", (dir_ / "pipes").c_str(), 1);
  norvak::platform::winfs::SetDrivesRoot(drives.string());
  std::ofstream(share / "from-host") << "one";
  ASSERT_FALSE(Command("sh", {"-c", "cd " + share.string() + " && git init -q repo && cd repo && echo a > a && "
                                        "git add a && git -c user.name=t -c user.email=t@t commit -qm one"})
                   .Run());

  norvak::grpcfuse::fileserver::Options o;
  o.eventAddress = "unix:" + (dir_ / "sockets" / "filesystem-event.sock").string();
  o.volumePipe = R"(\\.\pipe\norvakVolume)";
  o.fileServerSocket = (dir_ / "sockets" / "filesystem.sock").string();
  o.admitInit = norvak::grpcfuse::server::AdmitPeer(0);  // the VM's init runs as root
  o.paths = std::make_shared<norvak::pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [] {
        norvak::pathcontroller::Settings s;
        s.FilesharingDirectories = {R"(C:\Users\me\share)"};
        return norvak::base::Result<norvak::pathcontroller::Settings>(s);
      },
      [](std::string_view p) { return norvak::grpcfuse::platform::CanonicalizePath(p); });
  auto bg = norvak::base::Context::Background();
  auto started = norvak::grpcfuse::fileserver::Start(bg, o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<norvak::grpcfuse::fileserver::FileServer> host = std::move(*started);
  struct StopHost {
    std::unique_ptr<norvak::grpcfuse::fileserver::FileServer>& h;
    ~StopHost() {
      if (h) h->Stop();
      ::unsetenv("NORVAK_PIPE_DIR");
    }
  } stopHost{host};
  // Windows without WSL 2's own sharing: the gRPC-FUSE mode.
  auto backend = std::make_unique<Backend>((dir_ / "sockets" / "backend.sock").string(), "",
                                           R"("WslEngineEnabled":false,"WslEnableGrpcfuse":false)");
  BootWithoutEngine();
  if (HasFatalFailure()) return;

  const std::string vmShare = "/host_mnt/c/Users/me/share";
  auto inVM = [&](const std::string& script) {
    Command c("nsenter", {"-t", std::to_string(pid1_), "-m", "--", "sh", "-c", script});
    auto [out, err] = c.CombinedOutput();
    return std::make_pair(out, !err);
  };
  std::pair<std::string, bool> got;
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return (got = inVM("cat " + vmShare + "/from-host")).first == "one"; })) << got.first;
  EXPECT_NE(std::string::npos, Slurp(root_ + "/run/config/filesharing/mode").find("grpcfuse"));

  // A container's bind mount of the share starts the host's watcher on it.
  auto pipe = norvak::platform::PipeSocketPath(o.volumePipe);
  ASSERT_TRUE(pipe.ok());
  auto volumes = ::pb::VolumeShare::NewStub(grpc::CreateChannel("unix:" + *pipe, grpc::InsecureChannelCredentials()));
  ::pb::AddRequest add;
  add.set_namespace_("norvak");
  add.set_containerid("c1");
  add.add_volumes()->set_hostpath(R"(C:\Users\me\share)");
  ::pb::AddResponse added;
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + kPatience);
  ASSERT_TRUE(volumes->Add(&cc, add, &added).ok());

  // The host changes a file the VM holds in its caches for an hour: the watcher's event,
  // relayed to the VM, makes the VM read it again.
  EXPECT_EQ("one", inVM("cat " + vmShare + "/from-host").first);
  std::ofstream(share / "from-host", std::ios::trunc) << "two, and longer";
  EXPECT_TRUE(norvak::testmain::WaitUntil([&] { return (got = inVM("cat " + vmShare + "/from-host")).first == "two, and longer"; }))
      << got.first;

  // The VM writes: the host has the file at once, and its own watch sees the change.
  FolderWatch watch(share);
  ASSERT_TRUE(watch.ok());
  got = inVM("printf vm > " + vmShare + "/from-vm");
  ASSERT_TRUE(got.second) << got.first;
  EXPECT_TRUE(watch.Await("from-vm", IN_CLOSE_WRITE));
  EXPECT_EQ("vm", Slurp(share / "from-vm"));

  // Tools inside the VM: a clone of the host's repository, a tar round trip and rsync.
  got = inVM("set -e; S=" + vmShare +
             "; git clone -q $S/repo /tmp/clone; test \"$(cat /tmp/clone/a)\" = a; "
             "mkdir -p /tmp/src/x/y; head -c 2000000 /dev/urandom > /tmp/src/x/big; echo z > /tmp/src/x/y/z; "
             "tar -C /tmp/src -cf - x | tar -C $S -xf -; tar -C $S -cf /tmp/back.tar x; mkdir /tmp/back; "
             "tar -C /tmp/back -xf /tmp/back.tar; diff -r /tmp/src/x /tmp/back/x; "
             "if command -v rsync >/dev/null; then rsync -a /tmp/src/ $S/rs/; diff -r /tmp/src/x $S/rs/x; fi 2>&1");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("z\n", Slurp(share / "x" / "y" / "z"));
  EXPECT_EQ(2000000u, fs::file_size(share / "x" / "big"));

  // The file server goes away and comes back on the same socket: the mount carries on.
  host->Stop();
  host.reset();
  started = norvak::grpcfuse::fileserver::Start(bg, o);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  host = std::move(*started);
  std::ofstream(share / "after-restart") << "three";
  got = inVM("cat " + vmShare + "/after-restart");
  EXPECT_EQ("three", got.first);
  got = inVM("printf back > " + vmShare + "/from-vm-again");
  EXPECT_TRUE(got.second) << got.first;
  EXPECT_EQ("back", Slurp(share / "from-vm-again"));

  // Power-off ends the mount with the VM; nothing of it stays on this machine.
  auto [body, code] = Curl(control_, "POST", "/shutdown");
  EXPECT_EQ("200", code);
  auto [ctx, cancel] = norvak::base::WithTimeout(bg, kPatience);
  auto ending = vm_->Wait(ctx);
  cancel();
  ASSERT_TRUE(ending.ok()) << ending.error().Message();
  EXPECT_EQ("power-off", ending->String());
  EXPECT_FALSE(vm_->Cleanup());
  vm_.reset();
  EXPECT_EQ(std::string::npos, Slurp("/proc/self/mountinfo").find(name_));
  host->Stop();
  host.reset();
  backend.reset();
  for (const auto& e : fs::directory_iterator(dir_ / "sockets")) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace initvmtest
