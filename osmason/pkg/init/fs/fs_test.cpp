/*
 * Tests the path from a host change to the VM's kernel and the mounts it depends on. The lower
 * tests drive MountServer, EventServer and the invalidators directly, with a FakeMounter that
 * records requests and a temporary folder in place of the kernel's injection files. The server
 * tests go through real Unix sockets instead. Injection happens on a task of its own after an
 * event is answered, so file contents are awaited, whereas recorded invalidation calls are
 * compared as soon as Handle returns.
 */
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
#include "osmason/pkg/init/fs/fs_testing.h"
#include "osmason/pkg/init/kerneltest/kernel_testing.h"
#include "platform/pipe.h"

namespace norvak::osmason::init::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::AwaitFile;
using testing::kUnknownSize;
using testing::ReadAll;
using testing::FakeMount;
using testing::FakeMounter;
using testing::ServedFUSE;
using testing::TempDir;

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

// The path is given in components, as the host sends it, with a drive such as "C:" as its own
// first component.
pb::EventMessage Event(pb::EventMessage::Act act, std::vector<std::string> path, int64_t size = 0) {
  pb::EventMessage m;
  m.set_action(act);
  for (auto& p : path) m.add_path(p);
  m.set_size(size);
  return m;
}

// ToUnix only joins, so dots survive it: "C:/Users/../me/./a". GetClientPath then resolves them
// and turns the drive into a lower-case folder: ".." removes "Users" and "." vanishes, which
// leaves "c/me/a". "ab" is too long for a drive and stays an ordinary folder.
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
  // A drive without a slash after it is not absolute, unlike "C:/".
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
  // The request named "C:\", yet the mounter is asked for "/": the single mount covers the whole
  // host tree, whatever server path is requested.
  EXPECT_EQ(mounter->asked[0], std::make_pair(std::string("/ -> /host_mnt"), kExportID));

  // Both paths differ from the first request, and still the answer is ALREADYMOUNTED without
  // another call to the mounter.
  req.set_serverpath("/other");
  req.set_clientpath("/elsewhere");
  ASSERT_TRUE(s.Mount(nullptr, &req, &resp).ok());
  EXPECT_EQ(resp.status(), pb::MountResponse::ALREADYMOUNTED);
  EXPECT_EQ(mounter->asked.size(), 1u);

  auto found = s.GetMount({"C:", "Users", "me"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->row.ClientPath, "/host_mnt");
  EXPECT_EQ(found->relative, "c/Users/me");
  // A path without a drive resolves below the same mount, with its components unchanged.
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
  // The second removal finds no row and still succeeds, so the handle's count stays at one.
  ASSERT_TRUE(s.Unmount(nullptr, &un, &unresp).ok());
  EXPECT_EQ(mounter->handle->unmounts, 1);
  list.Clear();
  ASSERT_TRUE(s.List(nullptr, nullptr, &list).ok());
  EXPECT_EQ(list.mounts_size(), 0);
  EXPECT_EQ(s.GetMount({"C:", "Users", "me"}).error().Message(),
            "server path C:/Users/me is not mounted on the client");
}

// The null rewriter makes lookups fall back to the mounted row itself: the server path minus its
// leading slash is the relative path, so "/x/y" gives "x/y" and "/" gives an empty one.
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

  // The same server can mount on the next try, which shows that the failed attempt left no row
  // behind to answer ALREADYMOUNTED.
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

// Only "modify" messages begin with a size, eight bytes long. With the libkrun flag it is the
// event's size in little-endian order, so 5 becomes 05 and seven zero bytes; without the flag all
// eight bytes are ff. The other files get the bare path.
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
    // The previous case's EventServer went out of scope at the end of its loop pass, so it no
    // longer uses the folder removed here.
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
  // A new file changes its parent, so the entry "a.txt" is dropped from "c/Users/me" first and
  // then that folder is refreshed, not the file itself.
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
  // Three kinds of bad component: "..", one with a slash inside it and an empty one. The 22
  // characters compared are the length of "invalid path component".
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
  // Answers keep the order of the messages, so index 1 belongs to "b". It carries an error because
  // pathCode is still ENOENT from above; the injection for "b" is made all the same.
  EXPECT_EQ(answers.errors(1).error(), "while invalidating path [b]: ENOENT while invalidating path [b]");
  EXPECT_EQ(AwaitFile(dir_ + "/attrib", 11), "/host_mnt/b");
  // The refused events were of the kind Created too, so an injection of one would have added to
  // this file.
  EXPECT_EQ(ReadAll(dir_ + "/create"), "/host_mnt/c/Users/me/a.txt");
}

// The path itself goes to "dinval", then each parent up to the host mount gets a "modify" of
// unknown size: first "/host_mnt/Users", then "/host_mnt". The files are read without waiting,
// since All writes them before it returns.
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
  // SetUp made an ordinary file of this name, and mkfifo fails on an existing path.
  stdfs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing is mounted here, so an event whose injection is accepted still gets the "not mounted"
  // error seen for "d" below.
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
    // A non-blocking open for reading succeeds without a writer, and having a reader is what lets
    // the blocked open in the injection task return.
    ASSERT_GE(r, 0);
    std::string got;
    char buf[256];
    EXPECT_TRUE(testmain::WaitUntil([&] {
      ssize_t n = ::read(r, buf, sizeof(buf));
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      // Eight size bytes and the eleven of "/host_mnt/a". Reads that find nothing yet return 0 or
      // -1 and are simply tried again.
      return got.size() >= 8 + 11;
    }));
    // Only "a" arrives: "b" was turned away when its handoff timed out, not queued for later.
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
  // With an hour's limit, only the cancelled context can end this wait quickly.
  EXPECT_TRUE(base::Is(WaitForMount(ctx, "/nonexistent/vmmounts", std::chrono::hours(1)), base::ErrCanceled));
  EXPECT_EQ(WaitForMount(base::Context::Background(), "/nonexistent/vmmounts", std::chrono::milliseconds(30)).Message(),
            "/nonexistent/vmmounts was not mounted within 30ms");
  // "/" passes on the first look, before the limit matters.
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
  // Two lines take at least two seconds of waiting, which proves that the report repeats.
  EXPECT_TRUE(testmain::WaitUntil([&] { return progress().size() >= 2; }));
  stdfs::create_directory(path);
  // err is written by the other thread and may be read only after this join.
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
    // The refusals come before any folder or mount is made, so no kernel needs to be supplied.
    // "grpcfuse" with a newline is unknown because the mode word is not trimmed.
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

using ServerTest = TempDir;

TEST_F(ServerTest, ServicesAnswerOverTheirSockets) {
  ServedFUSE served(dir_, "grpcfuse");
  const auto& [mounter, cfg, ctx] = std::tie(served.mounter, served.cfg, served.ctx);
  MountOptions opts{.mountSocket = cfg.mountSocket};
  // The server starts on another thread and may not be listening yet; the mount call waits for it.
  EXPECT_FALSE(Mount(ctx, "grpcfuse", opts));
  EXPECT_FALSE(Mount(ctx, "grpcfuse", opts));  // already mounted counts as done
  EXPECT_EQ(mounter->asked.size(), 1u);

  auto conn = grpcfuse::DialGRPC("unix", cfg.eventSocket);
  ASSERT_TRUE(conn.ok());
  auto stub = pb::Event::NewStub(*conn);
  grpc::ClientContext cc;
  grpcfuse::WithCallOptions(cc);
  pb::ErrorResponse answer;
  // Goes through the event socket, separate from the one the mounts used. "/host_mnt/Users/a" is
  // 17 bytes, the count awaited below.
  ASSERT_TRUE(stub->Write(&cc, Event(pb::EventMessage::Created, {"Users", "a"}), &answer).ok());
  EXPECT_EQ(answer.error(), "");
  EXPECT_EQ(AwaitFile(dir_ + "/create", 17), "/host_mnt/Users/a");
  // Stop ends the context and joins Run, for which an ended context is a normal finish without an
  // error.
  EXPECT_FALSE(served.Stop());
}

TEST(ServerStartTest, BadFileServerAddressesAreRefused) {
  FUSEServerConfig cfg;
  cfg.fsAddr = "nocolon";
  cfg.eventSocket = "/tmp/vmmounts-bad-event.sock";
  cfg.mountSocket = "/tmp/vmmounts-bad-mount.sock";
  // The address is refused by New already, but only after the socket paths were prepared, so the
  // config must name places where the test may write.
  auto s = FUSEServer::New(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().substr(0, 42), "parsing filesystem server address nocolon:");
}

}  // namespace
}  // namespace norvak::osmason::init::fs
