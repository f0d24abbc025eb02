// The file sharing end to end on this machine: the host's file server, the VM's services and a
// gRPC-FUSE mount in the kernel.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/fileserver/fileserver.h"
#include "common/pkg/grpcfuse/pb/event.grpc.pb.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/server/server_testing.h"
#include "osmason/pkg/init/fs/fs.h"
#include "osmason/pkg/init/fs/fs_testing.h"
#include "platform/pipe.h"

namespace norvak::osmason::init::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::AwaitFile;
using testing::kUnknownSize;
using testing::ReadAll;
using testing::TempDir;

// The whole chain on this machine: the host file server on a Unix socket, the VM's Mount and
// Event services, a gRPC-FUSE mount in the kernel, and change events sent as the host's
// watcher sends them.
class SharedFolderTest : public grpcfuse::server::testing::FileServerFixture {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    FileServerFixture::SetUp();
    vm_ = root_ / "vm";
    stdfs::create_directories(vm_ / "host_mnt");
    stdfs::create_directories(vm_ / "inject");
    for (const char* f : {"attrib", "modify", "create", "unlink", "dinval"}) std::ofstream(vm_ / "inject" / f);
    FUSEServerConfig cfg;
    cfg.fsAddr = "unix:" + socket_;
    cfg.eventSocket = (vm_ / "guest" / "event.sock").string();
    cfg.mountSocket = (vm_ / "mount.sock").string();
    cfg.hostMount = (vm_ / "host_mnt").string();
    cfg.events.injectDir = (vm_ / "inject").string();
    cfg.connectWait = connectWait_;
    auto server = FUSEServer::New(cfg);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    run_ = std::thread([this] { runErr_ = server_->Run(ctx_, "grpcfuse"); });
    ASSERT_FALSE(Mount(ctx_, "grpcfuse", {.mountSocket = cfg.mountSocket, .hostMount = cfg.hostMount}));
    mnt_ = vm_ / "host_mnt" / grpcfuse::server::testing::kShare;
    auto conn = grpcfuse::DialGRPC("unix", cfg.eventSocket);
    ASSERT_TRUE(conn.ok());
    events_ = pb::Event::NewStub(*conn);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    EXPECT_FALSE(runErr_);
    server_.reset();  // unmounts
    if (!vm_.empty()) ::umount2((vm_ / "host_mnt").c_str(), MNT_DETACH);
    // A test that stopped the host and failed before starting it again leaves none.
    if (host_)
      FileServerFixture::TearDown();
    else if (!root_.empty())
      stdfs::remove_all(root_);
  }

  // What the host's watcher sends for a change below the share.
  std::string Send(pb::EventMessage::Act act, const std::string& rel) {
    pb::EventMessage m;
    m.set_action(act);
    for (const char* c : {"C:", "Users", "me", "share"}) m.add_path(c);
    std::stringstream ss(rel);
    for (std::string part; std::getline(ss, part, '/');) m.add_path(part);
    grpc::ClientContext cc;
    grpcfuse::WithCallOptions(cc);
    pb::ErrorResponse resp;
    auto st = events_->Write(&cc, m, &resp);
    return st.ok() ? resp.error() : st.error_message();
  }

  base::Duration connectWait_ = grpcfuse::client::kConnectWait;
  stdfs::path vm_, mnt_;
  std::unique_ptr<FUSEServer> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread run_;
  base::Error runErr_;
  std::unique_ptr<pb::Event::Stub> events_;
};

int Sh(const std::string& cmd) { return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str()); }

TEST_F(SharedFolderTest, ChangesOnEachSideAreSeenOnTheOther) {
  // The VM writes; the host sees it at once.
  std::ofstream(mnt_ / "from-vm") << "vm";
  EXPECT_EQ(Slurp(share() / "from-vm"), "vm");

  // The host changes a file the VM has cached; the change event makes the VM see it.
  EXPECT_EQ(Slurp(mnt_ / "from-vm"), "vm");
  Put(share() / "from-vm", "changed on the host");
  EXPECT_EQ(Send(pb::EventMessage::ChangeContents, "from-vm"), "");
  EXPECT_EQ(stdfs::file_size(mnt_ / "from-vm"), 19u);
  EXPECT_EQ(Slurp(mnt_ / "from-vm"), "changed on the host");
  EXPECT_EQ(AwaitFile((vm_ / "inject" / "modify").string(), 8), kUnknownSize + (mnt_ / "from-vm").string());

  // A folder listed in the VM, then filled and emptied on the host.
  stdfs::create_directories(mnt_ / "d");
  EXPECT_TRUE(stdfs::is_empty(mnt_ / "d"));
  Put(share() / "d" / "new", "x");
  EXPECT_EQ(Send(pb::EventMessage::Created, "d/new"), "");
  EXPECT_TRUE(stdfs::exists(mnt_ / "d" / "new"));
  stdfs::remove(share() / "d" / "new");
  EXPECT_EQ(Send(pb::EventMessage::Removed, "d/new"), "");
  EXPECT_FALSE(stdfs::exists(mnt_ / "d" / "new"));

  // Lost events refresh a whole subtree, a folder removed on the host included.
  stdfs::create_directories(share() / "d" / "sub");
  EXPECT_TRUE(stdfs::is_directory(mnt_ / "d" / "sub"));
  stdfs::remove_all(share() / "d");
  pb::EventMessage lost;
  for (const char* c : {"C:", "Users", "me", "share"}) lost.add_path(c);
  lost.set_eventslost(true);
  grpc::ClientContext cc;
  pb::ErrorResponse resp;
  ASSERT_TRUE(events_->Write(&cc, lost, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_FALSE(stdfs::exists(mnt_ / "d" / "sub"));
}

// Waits for an inotify event of the mask's kinds for the name; the events read on the way go.
bool AwaitEvent(int fd, uint32_t mask, const std::string& name) {
  return testmain::WaitUntil([&] {
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        if ((e->mask & mask) == mask && e->len && name == e->name) return true;
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return false;
  });
}

// Where the kernel has no injection files, the host's changes still reach the VM's watchers,
// and the host's files are left as the host made them.
TEST_F(SharedFolderTest, WithoutInjectionFilesTheHostsChangesReachTheVMsWatchers) {
  stdfs::remove_all(vm_ / "inject");
  stdfs::create_directories(mnt_ / "w");
  Put(share() / "w" / "f", "one");
  Put(share() / "w" / "never-read", "x");
  EXPECT_EQ(Slurp(mnt_ / "w" / "f"), "one");
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, (mnt_ / "w").c_str(), IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE), 0);
  // The VM's reads may move the access time; only the events could move this one.
  auto modified = [&](const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  };

  Put(share() / "w" / "f", "two, and longer");
  const auto written = modified(share() / "w" / "f");
  EXPECT_EQ(Send(pb::EventMessage::ChangeContents, "w/f"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_MODIFY, "f"));
  EXPECT_EQ(Slurp(mnt_ / "w" / "f"), "two, and longer");
  ASSERT_EQ(::chmod((share() / "w" / "f").c_str(), 0600), 0);
  EXPECT_EQ(Send(pb::EventMessage::ChangeAttributes, "w/f"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_ATTRIB, "f"));
  EXPECT_EQ(modified(share() / "w" / "f"), written) << "the events changed the host's file";

  Put(share() / "w" / "g", "new");
  EXPECT_EQ(Send(pb::EventMessage::Created, "w/g"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_CREATE, "g"));
  EXPECT_EQ(Slurp(mnt_ / "w" / "g"), "new");
  stdfs::create_directories(share() / "w" / "sub");
  EXPECT_EQ(Send(pb::EventMessage::Created, "w/sub"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_CREATE | IN_ISDIR, "sub"));
  EXPECT_TRUE(stdfs::is_directory(mnt_ / "w" / "sub"));

  stdfs::remove(share() / "w" / "g");
  EXPECT_EQ(Send(pb::EventMessage::Removed, "w/g"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_DELETE, "g"));
  EXPECT_FALSE(stdfs::exists(mnt_ / "w" / "g"));
  // A file the VM never looked at is removed for the watchers too.
  stdfs::remove(share() / "w" / "never-read");
  EXPECT_EQ(Send(pb::EventMessage::Removed, "w/never-read"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_DELETE, "never-read"));
  stdfs::remove(share() / "w" / "sub");
  EXPECT_EQ(Send(pb::EventMessage::Removed, "w/sub"), "");
  EXPECT_TRUE(AwaitEvent(fd, IN_DELETE, "sub"));
  EXPECT_FALSE(stdfs::exists(mnt_ / "w" / "sub"));

  // The VM's own changes go to the host as ever.
  std::ofstream(mnt_ / "w" / "from-vm") << "vm";
  EXPECT_TRUE(AwaitEvent(fd, IN_CREATE, "from-vm"));
  EXPECT_EQ(Slurp(share() / "w" / "from-vm"), "vm");
  ::close(fd);
}

TEST_F(SharedFolderTest, ToolsWorkThroughTheMount) {
  std::string m = mnt_.string(), h = share().string(), t = (root_ / "tools").string();
  stdfs::create_directories(t);
  // git: a repository made in the VM, cloned through the mount and back.
  EXPECT_EQ(Sh("cd " + m + " && git init -q repo && cd repo && echo a > a && git add a && "
               "git -c user.name=t -c user.email=t@t commit -qm one"),
            0);
  EXPECT_EQ(Sh("git clone -q " + m + "/repo " + t + "/clone && test -f " + t + "/clone/a"), 0);
  EXPECT_EQ(Sh("git clone -q " + t + "/clone " + m + "/clone2 && cd " + m + "/clone2 && test -z \"$(git status --porcelain)\" && "
               "git fsck --no-progress"),
            0);
  EXPECT_EQ(Sh("test -f " + h + "/clone2/a"), 0);
  // tar round trip and rsync.
  EXPECT_EQ(Sh("mkdir -p " + t + "/src/x/y && head -c 2000000 /dev/urandom > " + t + "/src/x/big && echo z > " + t +
               "/src/x/y/z && tar -C " + t + "/src -cf - x | tar -C " + m + " -xf - && tar -C " + m + " -cf " + t +
               "/back.tar x && mkdir " + t + "/back && tar -C " + t + "/back -xf " + t + "/back.tar && diff -r " + t +
               "/src/x " + t + "/back/x"),
            0);
  if (Sh("command -v rsync") == 0) {
    EXPECT_EQ(Sh("rsync -a " + t + "/src/ " + m + "/rs/ && diff -r " + t + "/src " + h + "/rs && rsync -a " + m +
                 "/rs/ " + t + "/rs-back/ && diff -r " + t + "/src " + t + "/rs-back"),
              0);
  }
}

TEST_F(SharedFolderTest, TheMountSurvivesAFileServerRestart) {
  std::ofstream(mnt_ / "before") << "1";
  host_->Stop();
  host_.reset();
  auto host = grpcfuse::server::Host::New({fs_.get()}, fs_, token_);
  ASSERT_TRUE(host.ok());
  host_ = std::move(*host);
  ASSERT_FALSE(host_->ListenUnix(socket_, grpcfuse::server::AdmitPeer(::getuid())));
  EXPECT_EQ(Slurp(mnt_ / "before"), "1");
  std::ofstream(mnt_ / "after") << "2";
  EXPECT_EQ(Slurp(share() / "after"), "2");
}

class UnreachableFileServerTest : public SharedFolderTest {
 protected:
  UnreachableFileServerTest() { connectWait_ = std::chrono::seconds(1); }
};

TEST_F(UnreachableFileServerTest, ToolsGetAnErrorInsteadOfHangingAndTheMountWorksWhenTheServerIsBack) {
  for (const char* f : {"a", "b"}) Put(share() / f, f);
  host_->Stop();
  host_.reset();
  // Each tool in the background: a request the kernel has sent cannot be killed, so a hang
  // shows as no exit status; taking the mount down at the end ends it.
  const std::string lost = std::strerror(grpcfuse::client::kUnreachable);
  for (const std::string tool : {"stat", "cat"}) {
    auto out = root_ / (tool + ".out"), rc = root_ / (tool + ".rc");
    ASSERT_EQ(std::system(("(" + tool + " " + (mnt_ / "a").string() + " >" + out.string() + " 2>&1; echo $? >" +
                           rc.string() + ".tmp; mv " + rc.string() + ".tmp " + rc.string() + ") &")
                              .c_str()),
              0);
    ASSERT_TRUE(testmain::WaitUntil([&] { return stdfs::exists(rc); })) << tool << " still blocked";
    EXPECT_NE(Slurp(rc), "0\n") << tool;
    EXPECT_NE(Slurp(out).find(lost), std::string::npos) << tool << " answered " << Slurp(out);
  }
  auto host = grpcfuse::server::Host::New({fs_.get()}, fs_, token_);
  ASSERT_TRUE(host.ok());
  host_ = std::move(*host);
  ASSERT_FALSE(host_->ListenUnix(socket_, grpcfuse::server::AdmitPeer(::getuid())));
  EXPECT_EQ(Slurp(mnt_ / "a"), "a");
  EXPECT_EQ(Slurp(mnt_ / "b"), "b");
  std::ofstream(mnt_ / "c") << "c";
  EXPECT_EQ(Slurp(share() / "c"), "c");
}

// A file written, truncated, renamed and read back through the mount in steps that cross
// page and request boundaries: after each step the mount, the host and a model in memory
// hold the same bytes, so no cache in the VM keeps stale pages or drops a write.
TEST_F(SharedFolderTest, DataPassingTheMountIsKeptExactly) {
  struct Step {
    enum Kind { Write, Truncate, RenameOver } kind;
    size_t off = 0, len = 0;  // a write's range; a truncate's new size is off
  };
  const size_t kPage = 4096, kMiB = 1 << 20;
  const std::vector<Step> steps = {
      {Step::Write, 0, 3 * kMiB + 17},        // several whole requests and a tail
      {Step::Write, kPage - 5, 10},           // across a page boundary, inside cached pages
      {Step::Write, kMiB - 1, kMiB + 2},      // across request boundaries
      {Step::Truncate, 2 * kMiB + 100},       // shrink inside a cached page
      {Step::Write, 2 * kMiB + 50, 100},      // past the new end: extends again
      {Step::Truncate, 5 * kMiB + 3},         // grow: a hole reads as zeros
      {Step::Write, 4 * kMiB, 7},             // inside the hole
      {Step::RenameOver},                     // the file replaces another one, then is read by name
      {Step::Write, 1, 1},
      {Step::Truncate, 0},
      {Step::Write, 0, kMiB / 2},
  };
  const stdfs::path viaMount = mnt_ / "data", other = mnt_ / "other";
  std::string model;
  uint8_t fill = 1;
  // Both names cached in the VM before the steps begin.
  Put(share() / "other", "the file that the rename replaces");
  EXPECT_EQ(Slurp(other), "the file that the rename replaces");
  int fd = ::open(viaMount.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::Write: {
        std::string data(s.len, '\0');
        for (size_t j = 0; j < s.len; ++j) data[j] = static_cast<char>(fill + j % 251);
        ++fill;
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(s.off)), ssize_t(data.size())) << i;
        if (model.size() < s.off + s.len) model.resize(s.off + s.len, '\0');
        model.replace(s.off, s.len, data);
        break;
      }
      case Step::Truncate:
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(s.off)), 0) << i << ": " << std::strerror(errno);
        model.resize(s.off, '\0');
        break;
      case Step::RenameOver:
        ASSERT_EQ(::rename(viaMount.c_str(), other.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::rename(other.c_str(), viaMount.c_str()), 0) << std::strerror(errno);
        EXPECT_FALSE(stdfs::exists(other)) << i;
        break;
    }
    // Read back through the open descriptor, by a fresh open of the name, and on the host.
    std::string back(model.size() + 1, '\0');
    ssize_t n = ::pread(fd, back.data(), back.size(), 0);
    ASSERT_EQ(n, ssize_t(model.size())) << i;
    back.resize(static_cast<size_t>(n));
    EXPECT_TRUE(back == model) << "step " << i << ": the open file reads other bytes";
    EXPECT_TRUE(ReadAll(viaMount.string()) == model) << "step " << i << ": the name reads other bytes";
    EXPECT_TRUE(ReadAll((share() / "data").string()) == model) << "step " << i << ": the host holds other bytes";
  }
  ::close(fd);
}

// The host file server going away in the middle of a long write: each request is written
// whole or not at all, in order, so the host file holds a prefix of the new data in place of
// the old and the old data behind it; nothing else and no torn request.
TEST_F(UnreachableFileServerTest, AStoppedServerLeavesTheNewDataAsAPrefixOfWholeRequests) {
  const size_t kMiB = 1 << 20, kBlocks = 32;
  Put(share() / "big", std::string(kBlocks * kMiB, 'o'));
  std::atomic<size_t> written{0};
  std::atomic<int> failure{0};
  std::thread writer([&] {
    int fd = ::open((mnt_ / "big").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failure.store(errno);
    const std::string block(kMiB, 'n');
    for (size_t b = 0; b < kBlocks; ++b) {
      if (::pwrite(fd, block.data(), kMiB, static_cast<off_t>(b * kMiB)) != ssize_t(kMiB)) {
        failure = errno;
        break;
      }
      written = b + 1;
      // Slow enough that the stop lands in the middle.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  });
  ASSERT_TRUE(testmain::WaitUntil([&] { return written.load() >= 4 || failure.load() != 0; }));
  host_->Stop();
  host_.reset();
  writer.join();
  ASSERT_NE(failure.load(), 0) << "every write succeeded although the server had stopped";
  const std::string got = ReadAll((share() / "big").string());
  ASSERT_EQ(got.size(), kBlocks * kMiB);
  const size_t firstOld = got.find('o');
  ASSERT_NE(firstOld, std::string::npos);
  EXPECT_EQ(firstOld % kMiB, 0u) << "a request was written in part";
  EXPECT_GE(firstOld / kMiB, written.load()) << "a write that succeeded is missing on the host";
  EXPECT_EQ(got.find_first_not_of('n'), firstOld);
  EXPECT_EQ(got.find_first_not_of('o', firstOld), std::string::npos) << "new data behind old data";
  // SharedFolderTest's tear-down needs a host again.
  auto host = grpcfuse::server::Host::New({fs_.get()}, fs_, token_);
  ASSERT_TRUE(host.ok());
  host_ = std::move(*host);
}

// The host side assembled as corehost runs it (file server, bind registry and change
// watcher) and the VM side as init runs it: a change made on the host reaches the mount
// through the watcher's events, and the VM's own writes reach the host.
TEST(HostWatcherTest, HostChangesReachTheMountThroughTheWatcher) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  char tmpl[] = "/tmp/vmmounts-watch-XXXXXX";
  const stdfs::path root = ::mkdtemp(tmpl);
  const stdfs::path share = root / "drives" / "c" / "Users" / "me" / "share";
  stdfs::create_directories(share);
  stdfs::create_directories(root / "pipes");
  ::chmod((root / "pipes").c_str(), 0700);
  ::setenv("NORVAK_PIPE_DIR", (root / "pipes").c_str(), 1);
  ::norvak::platform::winfs::SetDrivesRoot((root / "drives").string());
  std::ofstream(share / "f") << "one";
  for (const char* f : {"attrib", "modify", "create", "unlink", "dinval"}) std::ofstream(root / f);

  FUSEServerConfig cfg;
  cfg.fsAddr = "unix:" + (root / "filesystem.sock").string();
  cfg.eventSocket = (root / "guest" / "event.sock").string();
  cfg.mountSocket = (root / "mount.sock").string();
  cfg.hostMount = (root / "host_mnt").string();
  cfg.events.injectDir = root.string();
  stdfs::create_directories(cfg.hostMount);
  auto server = FUSEServer::New(cfg);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { (*server)->Run(c, "grpcfuse").IgnoreError(); });

  grpcfuse::fileserver::Options o;
  o.eventAddress = "unix:" + cfg.eventSocket;
  o.volumePipe = R"(\\.\pipe\norvakVolume)";
  o.fileServerSocket = (root / "filesystem.sock").string();
  o.admitInit = grpcfuse::server::AdmitPeer(::getuid());
  o.paths = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{},
      [] {
        pathcontroller::Settings s;
        s.FilesharingDirectories = {R"(C:\Users\me\share)"};
        return base::Result<pathcontroller::Settings>(s);
      },
      [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
  auto host = grpcfuse::fileserver::Start(base::Context::Background(), o);
  ASSERT_TRUE(host.ok()) << host.error().Message();
  ASSERT_FALSE(Mount(ctx, "grpcfuse", {.mountSocket = cfg.mountSocket, .hostMount = cfg.hostMount}));
  const stdfs::path mnt = stdfs::path(cfg.hostMount) / "c" / "Users" / "me" / "share";

  // A container's bind mount of the share starts the host's watcher on it.
  auto pipe = ::norvak::platform::PipeSocketPath(o.volumePipe);
  ASSERT_TRUE(pipe.ok());
  auto volumes = pb::VolumeShare::NewStub(grpc::CreateChannel("unix:" + *pipe, grpc::InsecureChannelCredentials()));
  pb::AddRequest add;
  add.set_namespace_("norvak");
  add.set_containerid("c1");
  add.add_volumes()->set_hostpath(R"(C:\Users\me\share)");
  pb::AddResponse added;
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  ASSERT_TRUE(volumes->Add(&cc, add, &added).ok());

  auto slurp = [](const stdfs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(mnt / "f"), "one");  // now cached in the VM for an hour
  std::ofstream(share / "f", std::ios::trunc) << "two, and longer";
  EXPECT_TRUE(testmain::WaitUntil([&] { return slurp(mnt / "f") == "two, and longer"; })) << slurp(mnt / "f");
  EXPECT_NE(slurp(root / "modify").find((mnt / "f").string()), std::string::npos);

  std::ofstream(mnt / "from-vm") << "vm";
  EXPECT_EQ(slurp(share / "from-vm"), "vm");

  (*host)->Stop();
  cancel();
  run.join();
  server->reset();
  ::umount2(cfg.hostMount.c_str(), MNT_DETACH);
  ::unsetenv("NORVAK_PIPE_DIR");
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace norvak::osmason::init::fs
