#include "common/cmd/corehost/internal/syncwright/daemon.h"

#include <gtest/gtest.h>
#include "base/channel_watch.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/syncwright/client/conduit_peer_test.h"
#include "platform/env_testing.h"
#include "sync/pkg/daemon/daemon.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/service/daemon/daemon.h"
#include "sync/pkg/service/rpc/rpc_testing.h"
#include "sync/pkg/service/synchronization/synchronization.h"

namespace norvak::corehost::syncwright {
namespace {

using namespace std::chrono_literals;
namespace fsh = norvak::syncwright::filesharing;
namespace fs = std::filesystem;

// The settings view as the framework gives it: the current record, then each change.
class FakeSettings : public component::Settings<syncwrightSettings> {
 public:
  syncwrightSettings Get() override {
    std::lock_guard l(mu_);
    return value_;
  }
  syncwrightSettings GetDefaults() override { return {}; }
  void EndNotify() override {}
  std::shared_ptr<base::Channel<syncwrightSettings>> Notify() override {
    std::lock_guard l(mu_);
    if (!ch_) {
      ch_ = std::make_shared<base::Channel<syncwrightSettings>>(1);
      (void)ch_->TrySend(value_);
    }
    return ch_;
  }
  void OnChanges(component::ChangeCallback<syncwrightSettings>) override {}
  void Set(syncwrightSettings v) {
    std::shared_ptr<base::Channel<syncwrightSettings>> ch;
    {
      std::lock_guard l(mu_);
      value_ = v;
      ch = ch_;
    }
    if (ch) {
      (void)ch->TryRecv();
      (void)ch->TrySend(v);
    }
  }

 private:
  std::mutex mu_;
  syncwrightSettings value_;
  std::shared_ptr<base::Channel<syncwrightSettings>> ch_;
};

class DaemonTest : public norvak::syncwright::client::ConduitPeer {
 protected:
  void SetUp() override {
    // The run's pipe lies in a folder of the test's own, not in the machine's own pipe folder.
    env_.Set("NORVAK_PIPE_DIR", pipes_.Join("pipes"));
    ConduitPeer::SetUp();
  }
  std::shared_ptr<Daemon> NewTestDaemon(std::shared_ptr<FakeSettings> settings) {
    Reach reach;
    reach.dial = dial_;
    reach.containers = [this](const base::Context&) {
      std::lock_guard l(containersLock_);
      return base::Result<std::vector<fsh::Container>>(containers_);
    };
    reach.events = [this](const base::Context& ctx, std::function<void()> onStart, std::function<void()> onEvent,
                          std::function<void(base::Error)> onEnd) -> std::shared_ptr<void> {
      onStart();  // the fake engine answers at once
      return std::make_shared<base::ChannelWatch>(
          base::Follow<bool>("test container events", events_, ctx, [onEvent, onEnd, ctx](std::optional<bool> e) {
            if (e) return onEvent();
            onEnd(ctx.Err());
          }));
    };
    reach.places = {(top_ / "home").string(), (top_ / "vm").string(), paths_.sharesMount};
    return std::make_shared<Daemon>(std::move(settings), std::move(reach));
  }
  // Bounded: the run starts on a task of its own.
  bool WaitRunning(Daemon& d, bool want) {
    for (int i = 0; i < 400; ++i) {
      if (d.Running() == want) return true;
      (void)base::Context::Background().WaitFor(25ms);
    }
    return false;
  }
  // The channel to the run's endpoint once it answers; the record is written a moment after
  // the run reports running. Bounded, null on failure.
  std::shared_ptr<grpc::Channel> WaitEndpoint(const std::string& record) {
    for (int i = 0; i < 400; ++i) {
      if (auto channel = sync::service::rpc::testing::DialRecord(record)) {
        sync::service::daemon::VersionResponse version;
        if (sync::service::rpc::testing::Call(channel, sync::service::daemon::kVersionMethod,
                                              sync::service::daemon::VersionRequest(), &version,
                                              std::chrono::seconds(1))
                .ok())
          return channel;
      }
      (void)base::Context::Background().WaitFor(25ms);
    }
    return nullptr;
  }
  // Where the run records its endpoint in the engine's data directory.
  std::string RecordPath() {
    auto p = sync::daemon::subpath("daemon.sock");
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : "";
  }
  void SetContainers(std::vector<fsh::Container> c) {
    std::lock_guard l(containersLock_);
    containers_ = std::move(c);
  }
  platform::testing::TempDir pipes_;
  platform::testing::ScopedEnv env_;
  std::mutex containersLock_;
  std::vector<fsh::Container> containers_;
  // Each value stands for one container lifecycle event of the engine.
  base::Channel<bool> events_{16};
};

TEST_F(DaemonTest, RunsOnlyWithTheWSL2EngineOffAndServesShares) {
  fs::create_directories(top_ / "home" / "src");
  auto settings = std::make_shared<FakeSettings>();
  syncwrightSettings wsl;
  wsl.WslEngineEnabled = true;
  settings->Set(wsl);
  auto daemon = NewTestDaemon(settings);
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  auto cancel = [&] { cancelFunc(); };
  base::Error result;
  {
    base::Task run("daemon", [&, ctx = ctx] { result = daemon->Run(ctx); });
    // Declared after the task: a failed assertion cancels the run before the task is joined.
    base::ScopedCancel stop(cancelFunc);
    EXPECT_FALSE(daemon->Running());
    EXPECT_TRUE(base::Is(daemon->CreateFileShare(base::Context::Background(), (top_ / "home" / "src").string(), {}).error(),
                         ErrDaemonNotRunning));
    // The engine changes only with the allowed folders.
    syncwrightSettings on;
    on.FilesharingDirectories.Locked = true;
    on.FilesharingDirectories.AllowedValues = {(top_ / "home").string()};
    settings->Set(on);
    ASSERT_TRUE(WaitRunning(*daemon, true));

    auto id = daemon->CreateFileShare(base::Context::Background(), (top_ / "home" / "src").string(), {});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    SetContainers({{"c1", "web", "running", {norvak::syncwright::client::ShareRoot(*id, paths_.sharesMount) + "/x"}}});
    auto listed = daemon->ListFileShares(base::Context::Background(), 0);
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    ASSERT_EQ(listed->second.size(), 1u);
    EXPECT_EQ(listed->second[0].ContainerUtilizers.size(), 1u);
    EXPECT_EQ(daemon->DeleteFileShare(base::Context::Background(), *id).Message(), "file share in use");

    // Outside clients reach the same sessions through the endpoint that daemon.sock names.
    const std::string record = RecordPath();
    auto channel = WaitEndpoint(record);
    ASSERT_NE(channel, nullptr) << "no endpoint answered through " << record;
    sync::service::daemon::VersionResponse version;
    grpc::Status status = sync::service::rpc::testing::Call(channel, sync::service::daemon::kVersionMethod,
                                                            sync::service::daemon::VersionRequest(), &version);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(version.minor(), 18u);
    sync::service::synchronization::ListRequest list;
    list.mutable_selection()->set_labelselector(std::string(fsh::kIdentifierLabel) + "=" + *id);
    sync::service::synchronization::ListResponse sessions;
    status = sync::service::rpc::testing::Call(channel, "/synchronization.Synchronization/List", list, &sessions);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(sessions.sessionstates_size(), 1);
    EXPECT_EQ(sessions.sessionstates(0).session().alpha().path(), (top_ / "home" / "src").string());

    // A second daemon of this process is refused while the first runs.
    auto second = NewTestDaemon(std::make_shared<FakeSettings>());
    auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 30s);
    EXPECT_EQ(second->Run(ctx2).Message(), "daemon locking is unavailable");
    cancel2();
    cancel();
  }
  EXPECT_FALSE(result) << result.Message();
  EXPECT_FALSE(daemon->Running());
  EXPECT_FALSE(fs::exists(RecordPath())) << "the endpoint record outlived the run";
}

TEST_F(DaemonTest, ThePublishedSharesFollowContainerEvents) {
  fs::create_directories(top_ / "home" / "src");
  auto settings = std::make_shared<FakeSettings>();
  syncwrightSettings on;
  on.FilesharingDirectories.Locked = true;
  on.FilesharingDirectories.AllowedValues = {(top_ / "home").string()};
  settings->Set(on);
  auto daemon = NewTestDaemon(settings);
  // The stream as the backend's route serves it.
  const std::string pipe = "//./pipe/syncwright-stream-test-" + std::to_string(getpid());
  auto server = ipc::NewServer("syncwright-test", "test");
  server->GET("/file-shares/stream", [&](ipc::Session& s) { return daemon->StreamFileShares(s); });
  auto listener = platform::ListenPipe(pipe);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  auto [serverCtx, stopServer] = base::WithCancel(base::Context::Background());
  base::Task serving("stream server", [&, sctx = serverCtx] { server->Run(sctx, **listener, {}).IgnoreError(); });
  base::ScopedCancel stopServing(stopServer);

  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  base::Error result;
  {
    base::Task run("daemon", [&, ctx = ctx] { result = daemon->Run(ctx); });
    base::ScopedCancel stop(cancelFunc);
    ASSERT_TRUE(WaitRunning(*daemon, true)) << result.Message();
    auto id = daemon->CreateFileShare(base::Context::Background(), (top_ / "home" / "src").string(), {});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ipc::testing::StreamingCurl curl(*platform::PipeSocketPath(pipe),
                                     "/file-shares/stream", {"--max-time", "60"});
    // Reads published lines until one satisfies want; curl's time limit bounds the wait.
    auto waitFor = [&](const std::function<bool(const std::string&)>& want) {
      for (int i = 0; i < 200; ++i) {
        std::string line = curl.Line();
        if (line.empty()) return false;
        if (line.starts_with("data: ") && want(line)) return true;
      }
      return false;
    };
    ASSERT_TRUE(waitFor([&](const std::string& l) { return l.find(*id) != std::string::npos; }))
        << "the new share was not published; the run: " << result.Message();
    const std::string root = norvak::syncwright::client::ShareRoot(*id, paths_.sharesMount);
    SetContainers({{"c2", "", "running", {"/elsewhere", root + "/a", root + "/b"}},
                   {"c3", "/web", "running", {root}},
                   {"c4", "/other", "running", {"/not/in/a/share"}}});
    ASSERT_TRUE(events_.TrySend(true));
    std::string published;
    ASSERT_TRUE(waitFor([&](const std::string& l) {
      published = l;
      return l.find("\"c3\"") != std::string::npos;
    })) << "a container that started with a bind in the share was not published";
    // Once per container however many of its binds lie in the share; a nameless one by its
    // identifier, a named one without the leading slash; others not at all.
    EXPECT_NE(published.find(R"({"id":"c2","name":"c2","state":"running"})"), std::string::npos) << published;
    EXPECT_EQ(published.find(R"("id":"c2")"), published.rfind(R"("id":"c2")")) << published;
    EXPECT_NE(published.find(R"({"id":"c3","name":"web","state":"running"})"), std::string::npos) << published;
    EXPECT_EQ(published.find(R"("id":"c4")"), std::string::npos) << published;
    SetContainers({});
    ASSERT_TRUE(events_.TrySend(true));
    ASSERT_TRUE(waitFor([&](const std::string& l) {
      return l.find(*id) != std::string::npos && l.find("\"c3\"") == std::string::npos;
    })) << "a container that stopped stayed among the share's users";
  }
  EXPECT_FALSE(result) << result.Message();
}

// An administrator's list of allowed folders that appears empty allows none: the running
// daemon restarts with it and every share goes, its VM copy with it.
TEST_F(DaemonTest, AnAllowedListThatBecomesEmptyDeletesEveryShare) {
  fs::create_directories(top_ / "home" / "src");
  fs::create_directories(top_ / "other");
  auto settings = std::make_shared<FakeSettings>();
  auto daemon = NewTestDaemon(settings);
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  base::Error result;
  {
    base::Task run("daemon", [&, ctx = ctx] { result = daemon->Run(ctx); });
    base::ScopedCancel stop(cancelFunc);
    ASSERT_TRUE(WaitRunning(*daemon, true)) << result.Message();
    const auto bg = base::Context::Background();
    // No list: any folder may be shared.
    for (const auto& folder : {top_ / "home" / "src", top_ / "other"}) {
      auto id = daemon->CreateFileShare(bg, folder.string(), {});
      ASSERT_TRUE(id.ok()) << id.error().Message();
    }
    syncwrightSettings none;
    none.FilesharingDirectories.Locked = true;
    settings->Set(none);
    size_t left = 2;
    for (int i = 0; i < 400 && left != 0; ++i) {
      auto listed = daemon->ListFileShares(bg, 0);
      if (listed.ok()) left = listed->second.size();
      if (left != 0) (void)bg.WaitFor(25ms);
    }
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(fs::is_empty(paths_.storage)) << "a copy outlived its share";
    auto refused = daemon->CreateFileShare(bg, (top_ / "other").string(), {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "host path is disallowed by policy");
  }
  EXPECT_FALSE(result) << result.Message();
}

TEST_F(DaemonTest, ALeftoverEndpointRecordIsReplacedAtTheNextStart) {
  // The in-process conduit sets the data directory for the process when it starts: set it
  // first, so that the leftover lies where the run looks.
  sync::filesystem::SetDataDirectory(paths_.dataDirectory);
  const fs::path record = RecordPath();
  const std::string killed = "\\\\.\\pipe\\syncwright-ipc-of-a-killed-daemon-" + std::to_string(getpid());
  std::ofstream(record) << killed;
  // The killed daemon's socket, which nothing listens on any more.
  const std::string socket = *platform::PipeSocketPath(killed);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket.c_str(), socket.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    ::close(fd);
  }
  auto settings = std::make_shared<FakeSettings>();
  auto daemon = NewTestDaemon(settings);
  auto [ctx, cancelFunc] = base::WithCancel(base::Context::Background());
  auto cancel = [&] { cancelFunc(); };
  base::Error result;
  {
    base::Task run("daemon", [&, ctx = ctx] { result = daemon->Run(ctx); });
    // Declared after the task: a failed assertion cancels the run before the task is joined.
    base::ScopedCancel stop(cancelFunc);
    ASSERT_TRUE(WaitRunning(*daemon, true));
    EXPECT_NE(WaitEndpoint(record.string()), nullptr) << "the leftover record kept the endpoint from starting";
    EXPECT_FALSE(fs::exists(socket)) << "the killed daemon's socket stayed in the pipe folder";
    cancel();
  }
  EXPECT_FALSE(result) << result.Message();
}

}  // namespace
}  // namespace norvak::corehost::syncwright
