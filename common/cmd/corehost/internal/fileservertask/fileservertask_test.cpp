#include "common/cmd/corehost/internal/fileservertask/fileservertask.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/channel.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/conn.h"
#include "platform/pipe.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::fileservertask {
namespace {

backend::events::Event state(std::string s) {
  backend::events::Event ev;
  ev.Norvak = std::move(s);
  return ev;
}

TEST(FileserverServiceTest, OneRunFromTheFirstStartAndAnotherAfterAFailedSetUp) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> runs{0};
  base::Channel<int> failNow, ended(8);
  FileserverService s(ctx, [&](const base::Context& c) -> base::Result<std::function<void()>> {
    runs++;
    int r = runs.load();
    if (r == 1) {
      (void)failNow.Recv(c);  // set-up fails when the test says so
      ended.Send(r).IgnoreError();
      return base::Error::New("dialling the change-event service: refused");
    }
    return std::function<void()>([&ended, r] { ended.Send(r).IgnoreError(); });
  });
  for (const char* other : {"", "running", "stopped", "stopping"}) EXPECT_FALSE(s.HandleEvent(state(other)));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(s.HandleEvent(state("starting")));
  EXPECT_FALSE(s.HandleEvent(state("starting")));  // the first run is still active
  failNow.Close();
  EXPECT_EQ(ended.Recv(), 1);
  // The failed run has cleared its mark once its set-up is done; a later start tries again.
  while (runs.load() < 2) s.HandleEvent(state("starting")).IgnoreError();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(s.HandleEvent(state("starting")));  // the second run is up: no third
  // The end of the context alone ends the run.
  cancel();
  EXPECT_EQ(ended.Recv(), 2);
  EXPECT_EQ(runs.load(), 2);
}

// Stop with a set-up in flight waits for it and ends the run it set up; afterwards no run starts.
TEST(FileserverServiceTest, StopEndsTheRunAndNoneStartsAfterwards) {
  std::atomic<int> runs{0}, ends{0};
  base::Channel<bool> settingUp(1), goOn;
  FileserverService s(base::Context::Background(), [&](const base::Context&) -> base::Result<std::function<void()>> {
    runs++;
    settingUp.Send(true).IgnoreError();
    (void)goOn.Recv();
    return std::function<void()>([&] { ends++; });
  });
  EXPECT_FALSE(s.HandleEvent(state("starting")));
  ASSERT_TRUE(settingUp.Recv());
  base::Task release("release", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    goOn.Close();
  });
  s.Stop();  // returns once the run has ended
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_FALSE(s.HandleEvent(state("starting")));
  s.Stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ends.load(), 1);
}

TEST(SplitAddressTest, Forms) {
  struct Case {
    std::string in, proto, addr;
    bool ok;
  };
  std::vector<Case> cases = {{"vsock:4099", "vsock", "4099", true},
                             {"npipe:\\\\.\\pipe\\norvakVolume", "npipe", "\\\\.\\pipe\\norvakVolume", true},
                             {"socketforward:filesystem", "socketforward", "filesystem", true},
                             {"unix:/a:b", "unix", "/a:b", true},
                             {"filesystem", "", "", false}};
  for (const auto& tc : cases) {
    auto r = SplitAddress(tc.in);
    ASSERT_EQ(r.ok(), tc.ok) << tc.in;
    if (!tc.ok) {
      EXPECT_EQ(r.error().Message(), "address format is <protocol>:<address>");
      continue;
    }
    EXPECT_EQ(r->first, tc.proto);
    EXPECT_EQ(r->second, tc.addr);
  }
}

// A run over a drives folder where C:\Users\me\share is shared, with its own pipe and VM
// folders and a forwarded service name of its own.
class FileserverRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileservertask-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/drives/c/Users/me/share");
    std::filesystem::create_directories(root_ + "/drives/c/Users/me/private");
    std::ofstream(root_ + "/drives/c/Users/me/share/hello.txt") << "hello";
    ::setenv("NORVAK_PIPE_DIR", (root_ + "/pipes").c_str(), 1);
    ::setenv("NORVAK_VM_DIR", (root_ + "/vm").c_str(), 1);
    ::norvak::platform::winfs::SetDrivesRoot(root_ + "/drives");
    service_ = "filesystem-" + std::to_string(::getpid());
    addrs_ = {{"socketforward:" + service_, "vsock:4099"},
              "unix:" + root_ + "/event.sock",
              "npipe:\\\\.\\pipe\\norvakVolume"};
    paths_ = std::make_shared<pathcontroller::DesktopPathController>(
        std::vector<std::string>{},
        [] {
          pathcontroller::Settings s;
          s.FilesharingDirectories = {"C:\\Users\\me\\share"};
          return base::Result<pathcontroller::Settings>(s);
        },
        [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
  }
  void TearDown() override {
    ::unsetenv("NORVAK_PIPE_DIR");
    ::unsetenv("NORVAK_VM_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string vsockSocket() { return *hvsock::SocketDir() + "/" + hvsock::PortGUID(4099).String(); }
  std::string volumeSocket() { return *::norvak::platform::PipeSocketPath("\\\\.\\pipe\\norvakVolume"); }
  // Serves from the start until ctx ends, as the service's run does.
  base::Error serveUntilDone(const base::Context& ctx) {
    auto stop = NewStart(addrs_, paths_)(ctx);
    if (!stop.ok()) return stop.error();
    ctx.Wait();
    (*stop)();
    return {};
  }

  std::string root_, service_;
  Addresses addrs_;
  std::shared_ptr<pathcontroller::DesktopPathController> paths_;
};

TEST_F(FileserverRunTest, ServesSharedFoldersUntilItsContextEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file server admits only the VM's init, which runs as root";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<base::Error> ended(1);
  base::Task run("run", [&, ctx = ctx] { ended.Send(serveUntilDone(ctx)).IgnoreError(); });
  // Declared after the run: an assertion that ends the test early stops the run before its join.
  base::ScopedCancel cancel_at_end(cancel);

  auto files = ::pb::PathFS::NewStub(grpc::CreateChannel("unix:" + vsockSocket(), grpc::InsecureChannelCredentials()));
  auto attr = [&](const std::string& name) {
    grpc::ClientContext c;
    c.set_wait_for_ready(true);
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::pb::GetAttrPathRequest req;
    req.set_name(name);
    ::pb::GetAttrResponse resp;
    EXPECT_TRUE(files->GetAttrPath(&c, req, &resp).ok());
    return resp;
  };
  auto shared = attr("c/Users/me/share/hello.txt");
  EXPECT_EQ(shared.status().code(), 0);
  EXPECT_EQ(shared.attr().sizeattr(), 5u);
  EXPECT_NE(attr("c/Users/me/share/missing").status().code(), 0);
  // Outside the shared folders nothing can be made.
  {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::pb::CreateRequest req;
    req.set_name("c/Users/me/private/new");
    req.set_flags(1);
    ::pb::CreateResponse resp;
    ASSERT_TRUE(files->Create(&c, req, &resp).ok());
    EXPECT_NE(resp.status().code(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/drives/c/Users/me/private/new"));
  }
  EXPECT_TRUE(std::filesystem::exists(volumeSocket()));

  // While it runs, its forwarded service is taken: a second run fails and leaves it running.
  auto second = NewStart(addrs_, paths_)(ctx);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::HasPrefix(second.error().Message(), "listening on socketforward:" + service_ + ": ")) << second.error().Message();
  EXPECT_TRUE(std::filesystem::exists(vsockSocket()));

  cancel();
  auto result = ended.Recv();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Message();
  run.Join();
  // Everything it opened is closed again.
  EXPECT_FALSE(std::filesystem::exists(vsockSocket()));
  EXPECT_FALSE(std::filesystem::exists(volumeSocket()));
  auto again = socketforward::Listen(service_);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)->Close().IgnoreError();
}

// A VM of a backend that is going away may still hold the file server's port: the run tries it
// again each second and serves once it is free.
TEST_F(FileserverRunTest, TheFileServersPortIsTriedAgainWhileItIsHeld) {
  auto& log = logger::testing::CapturedLog::Get();
  (void)log.Take();
  std::filesystem::create_directories(std::filesystem::path(vsockSocket()).parent_path());
  auto holder = ::norvak::platform::ListenUnix(vsockSocket(), 0600, ::norvak::platform::AllowUIDs({}));
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<base::Error> ended(1);
  base::Task run("run", [&, ctx = ctx] { ended.Send(serveUntilDone(ctx)).IgnoreError(); });
  // Declared after the run: an assertion that ends the test early stops the run before its join.
  base::ScopedCancel cancel_at_end(cancel);
  auto logged = [&](std::string_view part, size_t times) {
    return testmain::WaitUntil([&] { return log.Matching(part).size() >= times; });
  };
  // The first try and the first retry fail while the port is held.
  ASSERT_TRUE(logged("listen(vsock:4099) failed: ", 2));
  (*holder)->Close().IgnoreError();
  ASSERT_TRUE(logged("succeeded creating listener(vsock, 4099) after ", 1));
  const std::string done = log.Matching("succeeded creating listener(vsock, 4099) after ")[0];
  EXPECT_EQ(done.find("after 1 retries"), std::string::npos) << done;
  EXPECT_TRUE(std::filesystem::exists(vsockSocket()));
  cancel();
  auto result = ended.Recv();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Message();
}

// init is handed no boot token: what reaches the forwarded service, which only the socket
// forwarder's link to the VM reaches, is served as init's at once.
TEST_F(FileserverRunTest, InitsCallsOverTheForwardedServiceAreServed) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Channel<base::Error> ended(1);
  base::Task run("run", [&, ctx = ctx] { ended.Send(serveUntilDone(ctx)).IgnoreError(); });
  // Declared after the run: an assertion that ends the test early stops the run before its join.
  base::ScopedCancel cancel_at_end(cancel);
  std::unique_ptr<netconn::Conn> conn;
  ASSERT_TRUE(testmain::WaitUntil([&] {
    auto c = socketforward::DialLocal(service_);
    if (c.ok()) conn = std::move(*c);
    return c.ok();
  })) << "the forwarded service was never served";
  // gRPC speaks over a descriptor: the forwarder's stream is relayed to one end of a pair.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Task toServer("to server", [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;)
      if (!conn->Write(buf, static_cast<size_t>(n)).ok()) break;
    conn->CloseWrite().IgnoreError();
  });
  base::Task fromServer("from server", [&] {
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0 || ::send(sv[0], buf, *n, MSG_NOSIGNAL) != static_cast<ssize_t>(*n)) break;
    }
    ::shutdown(sv[0], SHUT_WR);
  });
  {
    auto files = ::pb::PathFS::NewStub(grpc::CreateInsecureChannelFromFd("filesystem", sv[1]));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::pb::GetAttrPathRequest req;
    req.set_name("c/Users/me/share/hello.txt");
    ::pb::GetAttrResponse resp;
    grpc::Status st = files->GetAttrPath(&c, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status().code(), 0);
    EXPECT_EQ(resp.attr().sizeattr(), 5u);
  }
  cancel();
  auto result = ended.Recv();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->Message();
  ::shutdown(sv[0], SHUT_RDWR);
  conn->Close().IgnoreError();
  toServer.Join();
  fromServer.Join();
  ::close(sv[0]);
}

TEST_F(FileserverRunTest, BadAddressesFailTheSetUpAndOpenNothing) {
  struct Case {
    std::string name;
    Addresses addrs;
    std::string want;
  };
  std::vector<Case> cases = {
      {"file system without protocol", {{"filesystem"}, addrs_.Event, addrs_.Volume},
       "listening on filesystem: unable to parse address filesystem: address format is <protocol>:<address>"},
      {"volume without protocol", {addrs_.FS, addrs_.Event, "norvakVolume"},
       "listening on norvakVolume: parsing address norvakVolume: address format is <protocol>:<address>"},
      {"unknown file-system protocol after a good one",
       {{"socketforward:" + service_, "tcp:4099"}, addrs_.Event, addrs_.Volume},
       "listening on tcp:4099: unsupported file-system address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto started = NewStart(tc.addrs, paths_)(base::Context::Background());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Message(), tc.want);
    EXPECT_FALSE(std::filesystem::exists(volumeSocket()));
    // The forwarded service opened before the failure is free again.
    auto l = socketforward::Listen(service_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    (*l)->Close().IgnoreError();
  }
}

}  // namespace
}  // namespace norvak::corehost::fileservertask
