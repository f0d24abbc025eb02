#include "osmason/pkg/init/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testmain/wait.h"
#include "common/pkg/grpcfuse/dial/dial.h"
#include "common/pkg/grpcfuse/fileserver/fileserver.h"
#include "common/pkg/grpcfuse/pb/event.grpc.pb.h"
#include "common/pkg/grpcfuse/pb/volume.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/grpcfuse/server/server_testing.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/init/fs/task.h"
#include "osmason/pkg/init/kerneltest/kernel_testing.h"
#include "platform/pipe.h"

namespace norvak::osmason::init::fs {
namespace {

namespace stdfs = std::filesystem;

// Records what the invalidation asks of the mount and answers the codes it was given.
struct FakeMount : UserspaceFUSEMount {
  std::mutex m;
  std::vector<std::string> calls;
  WireCode pathCode = kOK, allCode = kOK;
  int unmounts = 0;
  void record(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
  }
  WireCode All(int64_t, const std::string& p) override { return record("all " + p), allCode; }
  WireCode Delete(int64_t, const std::string& d, const std::string& n) override { return record("delete " + d + " " + n), kOK; }
  WireCode Entry(int64_t, const std::string& d, const std::string& n) override { return record("entry " + d + " " + n), kOK; }
  WireCode Path(int64_t, const std::string& p) override { return record("path " + p), pathCode; }
  void Unmount() override { ++unmounts; }
};

struct FakeMounter : Mounter {
  std::shared_ptr<FakeMount> handle = std::make_shared<FakeMount>();
  std::vector<std::pair<std::string, uint64_t>> asked;
  base::Error fail;
  base::Result<std::shared_ptr<UserspaceFUSEMount>> Mount(const pb::MountRequestFull& r, uint64_t id) override {
    asked.emplace_back(r.serverpath() + " -> " + r.clientpath(), id);
    if (fail) return fail;
    return std::shared_ptr<UserspaceFUSEMount>(handle);
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The injection task writes after the service has answered: wait for the bytes to land.
std::string AwaitFile(const std::string& path, size_t want) {
  std::string got;
  (void)testmain::WaitUntil([&] { return (got = ReadAll(path)).size() >= want; });  // the caller compares
  return got;
}

const std::string kUnknownSize(8, '\xff');

// A mount service with its one mount at /host_mnt made through a recording mounter.
std::pair<std::shared_ptr<FakeMounter>, std::shared_ptr<MountServer>> Mounted() {
  auto mounter = std::make_shared<FakeMounter>();
  auto mounts = std::make_shared<MountServer>(mounter, std::make_shared<GRPCFuseRewriter>());
  pb::MountRequest req;
  req.set_clientpath("/host_mnt");
  pb::MountResponse resp;
  EXPECT_TRUE(mounts->Mount(nullptr, &req, &resp).ok());
  return {mounter, mounts};
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vmmounts-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* f : {"attrib", "modify", "create", "unlink", "dinval"}) std::ofstream(dir_ + "/" + f);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string dir_;
};

pb::EventMessage Event(pb::EventMessage::Act act, std::vector<std::string> path, int64_t size = 0) {
  pb::EventMessage m;
  m.set_action(act);
  for (auto& p : path) m.add_path(p);
  m.set_size(size);
  return m;
}

TEST(PathsTest, HostPathsMapBelowTheHostMount) {
  struct Case {
    std::vector<std::string> components;
    std::string unix, relative, err;
  } cases[] = {
      {{"C:", "Users"}, "C:/Users", "c/Users", ""},
      {{"tmp", "x"}, "/tmp/x", "tmp/x", ""},
      {{"ab", "c"}, "/ab/c", "ab/c", ""},
      {{}, "/", "", ""},
      {{"C:", "Users", "..", "me", ".", "a"}, "C:/Users/../me/./a", "c/me/a", ""},
  };
  GRPCFuseRewriter rw;
  for (const auto& c : cases) {
    EXPECT_EQ(ToUnix(c.components), c.unix);
    auto got = rw.GetClientPath(c.unix);
    ASSERT_TRUE(got.ok()) << c.unix;
    EXPECT_EQ(got->first, "/host_mnt");
    EXPECT_EQ(got->second, c.relative) << c.unix;
  }
  EXPECT_EQ(rw.GetClientPath("").error().Message(), "server path must not be empty");
  EXPECT_EQ(rw.GetClientPath("Users/me").error().Message(), "server path must be absolute");
  EXPECT_EQ(rw.GetClientPath("C:x").error().Message(), "server path must be absolute");
}

TEST(MountServerTest, OneMountServesEveryHostPath) {
  auto mounter = std::make_shared<FakeMounter>();
  MountServer s(mounter, std::make_shared<GRPCFuseRewriter>());
  pb::MountRequest req;
  req.set_serverpath("C:\\");
  req.set_clientpath("/host_mnt");
  pb::MountResponse resp;
  ASSERT_TRUE(s.Mount(nullptr, &req, &resp).ok());
  EXPECT_EQ(resp.status(), pb::MountResponse::OK);
  ASSERT_EQ(mounter->asked.size(), 1u);
  EXPECT_EQ(mounter->asked[0], std::make_pair(std::string("/ -> /host_mnt"), kExportID));

  req.set_serverpath("/other");
  req.set_clientpath("/elsewhere");
  ASSERT_TRUE(s.Mount(nullptr, &req, &resp).ok());
  EXPECT_EQ(resp.status(), pb::MountResponse::ALREADYMOUNTED);
  EXPECT_EQ(mounter->asked.size(), 1u);

  auto found = s.GetMount({"C:", "Users", "me"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->row.ClientPath, "/host_mnt");
  EXPECT_EQ(found->relative, "c/Users/me");
  EXPECT_EQ(s.GetMount({"Users", "me"})->relative, "Users/me");

  pb::MountListResponse list;
  ASSERT_TRUE(s.List(nullptr, nullptr, &list).ok());
  ASSERT_EQ(list.mounts_size(), 1);
  EXPECT_EQ(list.mounts(0).serverpath(), "/");

  // Removing an unknown mount point changes nothing; removing the real one unmounts once.
  pb::UnmountRequest un;
  pb::UnmountResponse unresp;
  un.set_clientpath("/nowhere");
  ASSERT_TRUE(s.Unmount(nullptr, &un, &unresp).ok());
  EXPECT_EQ(mounter->handle->unmounts, 0);
  un.set_clientpath("/host_mnt");
  ASSERT_TRUE(s.Unmount(nullptr, &un, &unresp).ok());
  ASSERT_TRUE(s.Unmount(nullptr, &un, &unresp).ok());
  EXPECT_EQ(mounter->handle->unmounts, 1);
  list.Clear();
  ASSERT_TRUE(s.List(nullptr, nullptr, &list).ok());
  EXPECT_EQ(list.mounts_size(), 0);
  EXPECT_EQ(s.GetMount({"C:", "Users", "me"}).error().Message(),
            "server path C:/Users/me is not mounted on the client");
}

TEST(MountServerTest, FailedMountLeavesTheTableAndLookupsWithoutRewriter) {
  auto mounter = std::make_shared<FakeMounter>();
  mounter->fail = base::Error::New("no fuse");
  MountServer s(mounter, nullptr);
  pb::MountRequestFull req;
  req.set_clientpath("/host_mnt");
  pb::MountResponse resp;
  auto st = s.MountFull(nullptr, &req, &resp);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("unable to mount filesystem"), std::string::npos);
  EXPECT_NE(st.error_message().find("no fuse"), std::string::npos);
  EXPECT_FALSE(s.GetClientPath("/x").ok());

  mounter->fail = {};
  ASSERT_TRUE(s.MountFull(nullptr, &req, &resp).ok());
  struct Case {
    std::string path, relative;
  } cases[] = {{"/x/y", "x/y"}, {"/", ""}};
  for (const auto& c : cases) {
    auto got = s.GetClientPath(c.path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, "/host_mnt");
    EXPECT_EQ(got->second, c.relative) << c.path;
  }
}

using InjectionTest = TempDir;

TEST_F(InjectionTest, EachChangeReachesItsKernelFile) {
  struct Case {
    pb::EventMessage::Act act;
    std::vector<std::string> path;
    bool libkrun;
    int64_t size;
    std::string file, bytes;
  } cases[] = {
      {pb::EventMessage::ChangeContents, {"Users", "me", "a.txt"}, false, 5, "modify",
       kUnknownSize + "/host_mnt/Users/me/a.txt"},
      {pb::EventMessage::ChangeContents, {"Users", "me", "a.txt"}, true, 5, "modify",
       std::string("\x05\0\0\0\0\0\0\0", 8) + "/host_mnt/Users/me/a.txt"},
      {pb::EventMessage::Created, {"C:", "Users", "me", "a.txt"}, false, 0, "create", "/host_mnt/c/Users/me/a.txt"},
      {pb::EventMessage::Removed, {"x"}, false, 0, "unlink", "/host_mnt/x"},
      {pb::EventMessage::ChangeAttributes, {"x"}, false, 0, "attrib", "/host_mnt/x"},
  };
  for (const auto& c : cases) {
    TearDown();  // a fresh folder for each case; the last one goes with the fixture
    SetUp();
    auto [mounter, mounts] = Mounted();
    EventServer s(base::Context::Background(), std::make_shared<GRPCFuseRewriter>(),
                  std::make_shared<FuseInvalidator>(mounts), {dir_, c.libkrun});
    EXPECT_EQ(s.Handle(Event(c.act, c.path, c.size)), "");
    EXPECT_EQ(AwaitFile(dir_ + "/" + c.file, c.bytes.size()), c.bytes) << c.file;
  }
}

TEST_F(InjectionTest, InvalidationFollowsTheKindOfChange) {
  auto [mounter, mounts] = Mounted();
  EventServer s(base::Context::Background(), std::make_shared<GRPCFuseRewriter>(),
                std::make_shared<FuseInvalidator>(mounts), {dir_});
  auto& calls = mounter->handle->calls;

  EXPECT_EQ(s.Handle(Event(pb::EventMessage::Created, {"C:", "Users", "me", "a.txt"})), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"entry c/Users/me a.txt", "path c/Users/me"}));

  // Unknown actions inject nothing but still refresh the path.
  calls.clear();
  EXPECT_EQ(s.Handle(Event(pb::EventMessage::UnknownAct, {"Users", "me"})), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"path Users/me"}));

  // Lost events refresh the whole subtree; a path the kernel never looked up is fine.
  calls.clear();
  mounter->handle->allCode = kENOENT;
  auto lost = Event(pb::EventMessage::UnknownAct, {"Users"});
  lost.set_eventslost(true);
  EXPECT_EQ(s.Handle(lost), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"all Users"}));

  // A refresh the kernel answers with ENOENT is reported with both paths.
  mounter->handle->pathCode = kENOENT;
  EXPECT_EQ(s.Handle(Event(pb::EventMessage::ChangeContents, {"Users", "me"})),
            "while invalidating path [Users me]: ENOENT while invalidating path [Users me]");

  // Paths that could climb out of the host mount are refused before anything is done.
  calls.clear();
  for (const auto& bad : std::vector<std::vector<std::string>>{{"Users", "..", "..", "etc"}, {"a/b"}, {"a", ""}}) {
    EXPECT_EQ(s.Handle(Event(pb::EventMessage::Created, bad)).substr(0, 22), "invalid path component");
  }
  EXPECT_TRUE(calls.empty());

  // Drain the injection task before checking that only the known action wrote.
  pb::EventsMessage many;
  *many.add_messages() = Event(pb::EventMessage::Removed, {"a"});
  *many.add_messages() = Event(pb::EventMessage::ChangeAttributes, {"b"});
  pb::EventsResponse answers;
  ASSERT_TRUE(s.WriteMany(nullptr, &many, &answers).ok());
  ASSERT_EQ(answers.errors_size(), 2);
  EXPECT_EQ(answers.errors(1).error(), "while invalidating path [b]: ENOENT while invalidating path [b]");
  EXPECT_EQ(AwaitFile(dir_ + "/attrib", 11), "/host_mnt/b");
  EXPECT_EQ(ReadAll(dir_ + "/create"), "/host_mnt/c/Users/me/a.txt");
}

TEST_F(InjectionTest, LostEventsWithoutFuseInvalidateThroughTheKernel) {
  KernelInvalidator k(dir_);
  ASSERT_FALSE(k.All(base::Context::Background(), {"Users", "me"}));
  EXPECT_EQ(ReadAll(dir_ + "/dinval"), "/host_mnt/Users/me");
  EXPECT_EQ(ReadAll(dir_ + "/modify"), kUnknownSize + "/host_mnt/Users" + kUnknownSize + "/host_mnt");

  KernelInvalidator missing(dir_ + "/none");
  EXPECT_EQ(missing.All(base::Context::Background(), {"x"}).Message(),
            "injecting invalidate dentry cache event: opening " + dir_ + "/none/dinval: no such file or directory");
}

TEST_F(InjectionTest, StuckInjectionIsBoundedAndTheServiceGoesOn) {
  // A FIFO without a reader blocks the injection task in its open, as a hung kernel write would.
  std::string fifo = dir_ + "/modify";
  stdfs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto mounter = std::make_shared<FakeMounter>();
  auto mounts = std::make_shared<MountServer>(mounter, std::make_shared<GRPCFuseRewriter>());
  {
    EventServerOptions opts{dir_};
    opts.handoffLimit = std::chrono::milliseconds(50);
    EventServer s(base::Context::Background(), std::make_shared<GRPCFuseRewriter>(),
                  std::make_shared<FuseInvalidator>(mounts), opts);
    s.Handle(Event(pb::EventMessage::ChangeContents, {"a"}));  // taken, then stuck
    EXPECT_EQ(s.Handle(Event(pb::EventMessage::ChangeContents, {"b"})), "injecting event blocked for 50ms");
    EXPECT_EQ(s.Stuck(), 1u);
    // Other events are still answered, and invalidation still runs.
    EXPECT_EQ(s.Handle(Event(pb::EventMessage::ChangeContents, {"c"})), "injecting event blocked for 50ms");
    // Let the injection go through so the server can stop.
    int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(r, 0);
    std::string got;
    char buf[256];
    EXPECT_TRUE(testmain::WaitUntil([&] {
      ssize_t n = ::read(r, buf, sizeof(buf));
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= 8 + 11;
    }));
    EXPECT_EQ(got, kUnknownSize + "/host_mnt/a");
    // Once unstuck, events are taken again.
    EXPECT_EQ(s.Handle(Event(pb::EventMessage::ChangeAttributes, {"d"})),
              "while invalidating path [d]: server path /d is not mounted on the client while invalidating path [d]");
    EXPECT_EQ(AwaitFile(dir_ + "/attrib", 11), "/host_mnt/d");
    ::close(r);
  }
}

TEST(WaitForMountTest, EndsWithTheContextTheLimitOrTheMount) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(WaitForMount(ctx, "/nonexistent/vmmounts", std::chrono::hours(1)), base::ErrCanceled));
  EXPECT_EQ(WaitForMount(base::Context::Background(), "/nonexistent/vmmounts", std::chrono::milliseconds(30)).Message(),
            "/nonexistent/vmmounts was not mounted within 30ms");
  EXPECT_FALSE(WaitForMount(base::Context::Background(), "/", std::chrono::milliseconds(30)));
}

// A directory that comes late: a progress line each second, then the end of the wait.
TEST_F(TempDir, WaitForMountReportsProgressUntilTheDirectoryComes) {
  auto& log = logger::testing::CapturedLog::Get();
  log.Take();
  std::string path = dir_ + "/late";
  base::Error err;
  std::thread wait([&] { err = WaitForMount(base::Context::Background(), path, std::chrono::minutes(5)); });
  auto progress = [&] { return log.Matching("still waiting for " + path + " to be mounted after "); };
  EXPECT_TRUE(testmain::WaitUntil([&] { return progress().size() >= 2; }));
  stdfs::create_directory(path);
  wait.join();
  EXPECT_FALSE(err);
  EXPECT_GE(progress().size(), 2u);
  EXPECT_EQ(log.Matching(path + " has been mounted").size(), 1u);
}

TEST(MountModesTest, ModesTheLocalVMCannotServeAreRefusedWithTheReason) {
  struct Case {
    std::string mode, err;
  } cases[] = {
      {"wsl2builtin", ""},
      {"windowsNorvakd", ""},
      {"virtiofs", "virtiofs mounts need the hypervisor's virtiofs devices"},
      {"hostfold", "hostfold mounts need the hypervisor's hostfold transport"},
      {"grpcfuse\n", "unknown mode value for grpcfuse\n"},
  };
  for (const auto& c : cases) {
    auto err = Mount(base::Context::Background(), c.mode, {.localVM = true});
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.mode;
    } else {
      EXPECT_EQ(err.Message().substr(0, c.err.size()), c.err) << c.mode;
    }
  }
}

TEST(FileServerAddrTest, TheTunnelNeedsItsExactKey) {
  EXPECT_EQ(FileServerAddr("quiet tunnelry.connect=connect://2 x", "/f"), "vsock:4099");
  EXPECT_EQ(FileServerAddr("tunnelry.connect=listen://2", "/f"), "unix:/f/filesystem.sock");
  EXPECT_EQ(FileServerAddr("", "/f"), "unix:/f/filesystem.sock");
}

// The VM's services in a folder of the test's own, served for a mode until Stop, with a
// recording mounter behind the Mount service.
class ServedFUSE {
 public:
  ServedFUSE(const std::string& dir, const FilesharingMode& mode) {
    std::tie(ctx, cancel_) = base::WithCancel(base::Context::Background());
    cfg.fsAddr = "unix:" + dir + "/fileserver.sock";
    cfg.eventSocket = dir + "/guest/event.sock";
    cfg.mountSocket = dir + "/mount.sock";
    cfg.mounter = mounter;
    cfg.events.injectDir = dir;
    auto server = FUSEServer::New(cfg);
    EXPECT_TRUE(server.ok());
    if (!server.ok()) return;
    server_ = std::move(*server);
    run_ = std::thread([this, mode, c = ctx] { runErr_ = server_->Run(c, mode); });
  }
  ~ServedFUSE() { Stop().IgnoreError(); }
  // Run's result.
  base::Error Stop() {
    cancel_();
    if (run_.joinable()) run_.join();
    return runErr_;
  }

  std::shared_ptr<FakeMounter> mounter = std::make_shared<FakeMounter>();
  FUSEServerConfig cfg;
  base::Context ctx;

 private:
  base::CancelFunc cancel_;
  std::unique_ptr<FUSEServer> server_;
  base::Error runErr_;
  std::thread run_;
};

using ServerTest = TempDir;

TEST_F(ServerTest, ServicesAnswerOverTheirSockets) {
  ServedFUSE served(dir_, "grpcfuse");
  const auto& [mounter, cfg, ctx] = std::tie(served.mounter, served.cfg, served.ctx);
  MountOptions opts{.mountSocket = cfg.mountSocket};
  EXPECT_FALSE(Mount(ctx, "grpcfuse", opts));
  EXPECT_FALSE(Mount(ctx, "grpcfuse", opts));  // already mounted counts as done
  EXPECT_EQ(mounter->asked.size(), 1u);

  auto conn = grpcfuse::DialGRPC("unix", cfg.eventSocket);
  ASSERT_TRUE(conn.ok());
  auto stub = pb::Event::NewStub(*conn);
  grpc::ClientContext cc;
  grpcfuse::WithCallOptions(cc);
  pb::ErrorResponse answer;
  ASSERT_TRUE(stub->Write(&cc, Event(pb::EventMessage::Created, {"Users", "a"}), &answer).ok());
  EXPECT_EQ(answer.error(), "");
  EXPECT_EQ(AwaitFile(dir_ + "/create", 17), "/host_mnt/Users/a");
  EXPECT_FALSE(served.Stop());
}

TEST(ServerStartTest, BadFileServerAddressesAreRefused) {
  FUSEServerConfig cfg;
  cfg.fsAddr = "nocolon";
  cfg.eventSocket = "/tmp/vmmounts-bad-event.sock";
  cfg.mountSocket = "/tmp/vmmounts-bad-mount.sock";
  auto s = FUSEServer::New(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().substr(0, 42), "parsing filesystem server address nocolon:");
}

}  // namespace
}  // namespace norvak::osmason::init::fs

namespace norvak::osmason::init::fs {
namespace {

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

}  // namespace
}  // namespace norvak::osmason::init::fs

namespace norvak::osmason::init {
namespace {

using TaskTest = fs::TempDir;

TEST_F(TaskTest, TheModeDecidesHowTheTaskEnds) {
  struct Case {
    const char* mode;  // nullptr: no mode file
    std::string err;   // "": the task serves until its context ends
  } cases[] = {
      {"wsl2builtin", ""},
      {"virtiofs", "virtiofs mounts need the hypervisor's virtiofs devices"},
      {"hostfold", "hostfold mounts need the hypervisor's hostfold transport"},
      {"grpcfuse\n", "unknown mode value for grpcfuse\n"},
      {nullptr, "reading file "},
  };
  for (const auto& c : cases) {
    std::string modeFile = dir_ + "/mode";
    std::filesystem::remove(modeFile);
    if (c.mode) std::ofstream(modeFile) << c.mode;
    std::atomic<bool> ready = false;
    FileSharingTask t;
    t.metadataReady = [](const base::Context&) { return true; };
    t.fakeownerLoaded = [](const base::Context&) { return false; };
    t.fsReady = [&] { ready = true; };
    t.forwardDir = dir_;
    t.localVM = true;
    t.modeFile = modeFile;
    t.eventSocket = dir_ + "/event.sock";
    t.mountSocket = dir_ + "/mount.sock";
    t.injectDir = dir_;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error err;
    std::thread run([&, c = ctx] { err = RunFileSharing(c, t); });
    if (c.err.empty()) {
      EXPECT_TRUE(testmain::WaitUntil([&] { return ready.load(); }));
      cancel();
    }
    run.join();
    cancel();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.mode;
    } else {
      EXPECT_EQ(err.Message().substr(0, c.err.size()), c.err) << (c.mode ? c.mode : "no mode file");
      EXPECT_FALSE(ready);
    }
  }
}

TEST(TaskWaitTest, EndsQuietlyWhenStoppedBeforeTheMetadata) {
  FileSharingTask t;
  t.metadataReady = [](const base::Context&) { return false; };
  EXPECT_FALSE(RunFileSharing(base::Context::Background(), t));
}

}  // namespace
}  // namespace norvak::osmason::init

namespace norvak::osmason::init::fs {
namespace {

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

namespace norvak::osmason::init::fs {
namespace {

using MountCall = kerneltest::RecordingSyscalls::MountCall;

// The places of the VM below a folder of the test's own, and host settings given by the test.
class SharesTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    opts_.hostMount = dir_ + "/host_mnt";
    opts_.virtiofsRoot = dir_ + "/run/host_virtiofs";
    opts_.markRoot = dir_ + "/run/host_mark";
    opts_.grpcfuseDir = dir_ + "/grpcfuse";
    opts_.hostServices = dir_ + "/host-services";
    opts_.guestServices = dir_ + "/guest-services";
    opts_.kernel = machine_.get();
    opts_.settings = [this](const base::Context&) -> base::Result<metadata::FlatSettings> {
      if (settingsErr_) return settingsErr_;
      return settings_;
    };
    opts_.hostInfo = [this](const base::Context&) -> base::Result<metadata::HostInfo> {
      if (hostErr_) return hostErr_;
      return metadata::HostInfo{os_, "1"};
    };
  }
  // "@" stands for the test's folder.
  std::string At(std::string s) const {
    for (size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + dir_.size())) s.replace(i, 1, dir_);
    return s;
  }
  std::vector<std::string> Mounts() {
    std::vector<std::string> out;
    for (const auto& m : sys_->mounts) {
      EXPECT_EQ(m.flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV)) << m.target;
      out.push_back(m.source + " > " + m.target + " " + m.fstype + " " + m.data);
    }
    return out;
  }

  std::shared_ptr<kerneltest::RecordingSyscalls> sys_ = std::make_shared<kerneltest::RecordingSyscalls>();
  std::unique_ptr<platform::kernel::Kernel> machine_ = platform::kernel::NewMachine(sys_);
  std::unique_ptr<platform::kernel::Kernel> local_ = platform::kernel::NewLocal(sys_);
  MountOptions opts_;
  metadata::FlatSettings settings_;
  base::Error settingsErr_, hostErr_;
  std::string os_ = "darwin";
};

TEST_F(SharesTest, EachVirtiofsVariantMountsItsChain) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    bool libkrun;
    std::string os;
    std::vector<std::string> want;
  } cases[] = {
      {"plain with the write-back cache of a darwin host", {"/Users"}, true, "darwin",
       {"virtiofs0 > @/host_mnt/Users virtiofs ignore_atime,no_xattr,keep_cache,writeback_cache"}},
      {"plain on a linux host, tags in the order of the reduced list", {"/tmp", "/Users/me/src", "/Users"}, true,
       "linux",
       {"virtiofs0 > @/host_mnt/Users virtiofs ignore_atime,no_xattr,keep_cache",
        "virtiofs1 > @/host_mnt/tmp virtiofs ignore_atime,no_xattr,keep_cache"}},
      {"fakeowner layers", {"/Users"}, false, "darwin",
       {"virtiofs0 > @/run/host_virtiofs/Users virtiofs "
        "subtype=virtiofs0,attr_timeout=3600,entry_timeout=3600,ignore_atime,no_xattr",
        "@/run/host_virtiofs/Users > @/run/host_mark/Users fakeowner fakeowner,mark",
        "@/run/host_mark/Users > @/host_mnt/Users fakeowner fakeowner"}},
      {"blanks around a host path stay only below the host mount", {" /Users "}, false, "linux",
       {"virtiofs0 > @/run/host_virtiofs/Users virtiofs "
        "subtype=virtiofs0,attr_timeout=3600,entry_timeout=3600,ignore_atime,no_xattr",
        "@/run/host_virtiofs/Users > @/run/host_mark/Users fakeowner fakeowner,mark",
        "@/run/host_mark/Users > @/host_mnt/ /Users  fakeowner fakeowner"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->mounts.clear();
    settings_.FilesharingDirectories = c.dirs;
    settings_.UseLibkrun = c.libkrun;
    os_ = c.os;
    ASSERT_FALSE(MountVirtiofs(base::Context::Background(), opts_));
    std::vector<std::string> want;
    for (auto& w : c.want) want.push_back(At(w));
    EXPECT_EQ(Mounts(), want);
    for (const auto& m : sys_->mounts) EXPECT_TRUE(stdfs::is_directory(m.target)) << m.target;
  }
}

TEST_F(SharesTest, VirtiofsFailuresSayWhichStep) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    bool libkrun;
    std::function<void()> arrange;
    std::string err;                // "@" for the test's folder; compared as a beginning
    std::vector<std::string> made;  // the mounts made before the failure (their targets)
    bool untouched = false;         // not even a folder made
  } cases[] = {
      {"settings", {"/Users"}, true, [&] { settingsErr_ = base::Error::New("backend down"); },
       "getting settings: backend down", {}, true},
      {"host information", {"/Users"}, true, [&] { hostErr_ = base::Error::New("backend down"); },
       "getting host info: backend down", {}, true},
      {"a directory that climbs out makes no mount at all", {"/Users", "/../../etc"}, true, [] {},
       "shared directory \"/../../etc\" would lie outside @/host_mnt", {}, true},
      {"a lower layer that would climb out", {"/Users", " /.. "}, false, [] {},
       "shared directory \"/..\" would lie outside @/run/host_virtiofs", {}, true},
      {"a mount that fails keeps those made before", {"/Users", "/tmp"}, true,
       [&] { sys_->failing[At("@/host_mnt/tmp")] = base::Errno(ENODEV); },
       "running \"mount -t virtiofs -onosuid,nodev virtiofs1 @/host_mnt/tmp\": ", {"@/host_mnt/Users"}},
      {"a fakeowner layer that fails", {"/Users"}, false,
       [&] { sys_->failing[At("@/run/host_mark/Users")] = base::Errno(ENODEV); },
       "running \"mount -t fakeowner -onosuid,nodev @/run/host_virtiofs/Users @/run/host_mark/Users\": ",
       {"@/run/host_virtiofs/Users"}},
      {"a file where the folder must be", {"/Users"}, true, [&] { std::ofstream(At("@/host_mnt")) << "x"; },
       "creating mount directory @/host_mnt/Users: ", {}},
      {"a file where the mark layer's folder must be", {"/Users"}, false,
       [&] { std::ofstream(At("@/run/host_mark")) << "x"; }, "creating mark mount directory @/run/host_mark/Users: ",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->mounts.clear();
    sys_->failing.clear();
    settingsErr_ = hostErr_ = {};
    stdfs::remove_all(dir_ + "/host_mnt");
    stdfs::remove_all(dir_ + "/run");
    stdfs::create_directories(dir_ + "/run");
    settings_.FilesharingDirectories = c.dirs;
    settings_.UseLibkrun = c.libkrun;
    c.arrange();
    auto err = MountVirtiofs(base::Context::Background(), opts_);
    std::string want = At(c.err);
    EXPECT_EQ(err.Message().substr(0, want.size()), want);
    std::vector<std::string> made, wantMade;
    for (const auto& m : sys_->mounts) made.push_back(m.target);
    for (const auto& m : c.made) wantMade.push_back(At(m));
    EXPECT_EQ(made, wantMade);
    if (c.untouched) {
      EXPECT_FALSE(stdfs::exists(dir_ + "/host_mnt"));
    }
  }
}

TEST_F(SharesTest, TheLocalVMRefusesVirtiofsWithTheReason) {
  opts_.kernel = local_.get();
  settings_.FilesharingDirectories = {"/Users"};
  for (bool libkrun : {true, false}) {
    settings_.UseLibkrun = libkrun;
    auto err = MountVirtiofs(base::Context::Background(), opts_);
    EXPECT_TRUE(base::Is(err, platform::kernel::ErrRefused)) << err.Message();
    EXPECT_NE(err.Message().find("the local VM has no virtiofs devices"), std::string::npos) << err.Message();
    EXPECT_TRUE(sys_->mounts.empty());
  }
}

// Mode "virtiofs" beside a served Mount service: the gRPC-FUSE mount in its own folder first,
// then the devices; a folder left from an earlier mount stops it before anything is asked.
TEST_F(SharesTest, VirtiofsModeMountsGrpcfuseThenTheDevices) {
  ServedFUSE served(dir_, "virtiofs");
  const auto& [mounter, cfg, ctx] = std::tie(served.mounter, served.cfg, served.ctx);
  opts_.mountSocket = cfg.mountSocket;
  settings_.FilesharingDirectories = {"/Users"};
  settings_.UseLibkrun = true;
  EXPECT_FALSE(Mount(ctx, "virtiofs", opts_));
  ASSERT_EQ(mounter->asked.size(), 1u);
  EXPECT_EQ(mounter->asked[0].first, "/ -> " + opts_.grpcfuseDir);
  EXPECT_EQ(Mounts(), std::vector<std::string>{At("virtiofs0 > @/host_mnt/Users virtiofs ignore_atime,no_xattr,keep_cache,writeback_cache")});

  auto again = Mount(ctx, "virtiofs", opts_);
  EXPECT_EQ(again.Message().substr(0, 9 + opts_.grpcfuseDir.size()), "creating " + opts_.grpcfuseDir);
  EXPECT_EQ(base::ErrnoOf(again), EEXIST) << again.Message();
  EXPECT_EQ(mounter->asked.size(), 1u);
  EXPECT_EQ(sys_->mounts.size(), 1u);
  EXPECT_FALSE(served.Stop());
}

// A stand-in for the transport daemon: it notes its arguments, writes a line to its output,
// makes the directories it was given and then keeps running or exits as told.
std::string WriteRelay(const std::string& dir, const std::string& made, const std::string& end) {
  std::string path = dir + "/foldrelay";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir << "/args'\necho relay up\nmkdir -p " << made
                      << "\n" << end << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

class HostfoldTest : public SharesTest {
 protected:
  void SetUp() override {
    SharesTest::SetUp();
    logger::testing::CapturedLog::Get().Take();  // only this test's lines
    opts_.daemons = &daemons_;
    opts_.newLogger = [this](const std::string& name) -> base::Result<int> {
      if (loggerErr_) return loggerErr_;
      EXPECT_EQ(name, "foldrelay");
      int fd = ::open((dir_ + "/relay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return base::Errno(errno);
      return fd;
    };
  }
  void TearDown() override {
    daemons_.Stop();  // ends the daemons before their folder goes
    SharesTest::TearDown();
  }
  base::TaskGroup daemons_;
  base::Error loggerErr_;
};

TEST_F(HostfoldTest, TheDaemonMountsAndTheModeWaitsForEachDirectory) {
  opts_.hostfoldProgram = WriteRelay(dir_, At("@/host_mnt/Users @/host_mnt/tmp"), "exec sleep 300");
  settings_.FilesharingDirectories = {"/Users/me", "/tmp", "/Users"};
  EXPECT_FALSE(Mount(base::Context::Background(), "hostfold", opts_));
  EXPECT_EQ(ReadAll(dir_ + "/args"),
            At("-d\nu:@/host-services/hostfold-data.sock\n-s\nu:@/guest-services/foldrelay.sock\n"));
  EXPECT_EQ(ReadAll(dir_ + "/relay.log"), "relay up\n");
  daemons_.Stop();
  EXPECT_TRUE(logger::testing::CapturedLog::Get().Matching("foldrelay has shutdown unexpectedly").empty());
}

TEST_F(HostfoldTest, ADaemonThatEndsIsReportedAndAMissingDirectoryEndsTheWait) {
  auto& log = logger::testing::CapturedLog::Get();
  opts_.hostfoldProgram = WriteRelay(dir_, At("@/host_mnt/Users"), "exit 3");
  opts_.mountWait = std::chrono::milliseconds(300);
  settings_.FilesharingDirectories = {"/Users", "/tmp"};
  auto err = MountHostfold(base::Context::Background(), opts_);
  EXPECT_EQ(err.Message(), At("@/host_mnt/tmp was not mounted within 300ms"));
  // The end is noted by the daemon's own task: wait for its line.
  EXPECT_TRUE(testmain::WaitUntil([&] { return !log.Matching("foldrelay has shutdown unexpectedly").empty(); }));
  EXPECT_EQ(log.Matching("foldrelay has shutdown unexpectedly"),
            std::vector<std::string>{"foldrelay has shutdown unexpectedly: exit status 3"});
}

TEST_F(HostfoldTest, FailuresSayWhichStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;  // "@" for the test's folder; compared as a beginning
    bool started;     // whether the daemon ran
  } cases[] = {
      {"the local VM", [&] { opts_.kernel = local_.get(); },
       "starting @/foldrelay: the local VM has no hostfold transport", false},
      {"no log stream", [&] { loggerErr_ = base::Error::New("logging system not enabled"); },
       "creating logger: logging system not enabled", false},
      {"no daemon", [&] { opts_.hostfoldProgram = dir_ + "/missing"; },
       "running \"@/missing -d u:@/host-services/hostfold-data.sock  -s u:@/guest-services/foldrelay.sock\": ",
       false},
      {"settings", [&] { settingsErr_ = base::Error::New("backend down"); }, "getting settings: backend down", true},
      {"a directory that climbs out", [&] { settings_.FilesharingDirectories = {"/../etc"}; },
       "shared directory \"/../etc\" would lie outside @/host_mnt", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.hostfoldProgram = WriteRelay(dir_, At("@/host_mnt/Users"), "exec sleep 300");
    opts_.kernel = machine_.get();
    loggerErr_ = settingsErr_ = {};
    settings_.FilesharingDirectories = {"/Users"};
    stdfs::remove(dir_ + "/args");
    stdfs::remove_all(dir_ + "/host_mnt");
    base::TaskGroup daemons;  // a stopped group stays stopped: one for each case
    opts_.daemons = &daemons;
    c.arrange();
    auto err = MountHostfold(base::Context::Background(), opts_);
    std::string want = At(c.err);
    EXPECT_EQ(err.Message().substr(0, want.size()), want);
    if (c.started) {
      // Stopped only once its mkdir is done, so that nothing of it writes on into the folder.
      EXPECT_TRUE(testmain::WaitUntil([&] { return stdfs::exists(dir_ + "/host_mnt/Users"); }));
    }
    EXPECT_EQ(stdfs::exists(dir_ + "/args"), c.started);
    daemons.Stop();
  }
}

}  // namespace
}  // namespace norvak::osmason::init::fs
