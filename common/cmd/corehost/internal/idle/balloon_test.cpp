// The VM memory balloon, as the resource saver asks for it while the flag IdleBalloon is on: a
// recording balloon service on the host service pipe.
#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/idle/fixture_test.h"
#include "common/pkg/ipc/server.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::idle {
namespace {

class balloonOn : public features::Query {
 public:
  bool IsEnabled(const base::Context&, const features::FeatureName& name) override {
    return name == features::FeatureName("IdleBalloon");
  }
};

class BalloonTest : public MonitorTest {
 protected:
  void serve(int64_t current) {
    env_.Set("NORVAK_PIPE_DIR", dir_.path());
    server_ = ipc::NewServer("balloon", "test");
    // GET keeps answering current whatever has been posted; the posts are only recorded.
    server_->GET("/memory", [current](ipc::Session& s) { return s.JsonResponse(BalloonTarget{current}); });
    server_->POST("/memory", [this](ipc::Session& s) {
      BalloonTarget t;
      if (auto err = s.Bind(t)) return err;
      // The service runs in its own task while the test reads posted_, so both sides take m_.
      std::lock_guard l(m_);
      posted_.push_back(t.Bytes);
      return s.OK();
    });
    auto ln = platform::ListenPipe(kPipe);
    // A failed assertion leaves only serve, so the caller has to check HasFatalFailure before it
    // goes on.
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    listener_ = std::move(*ln);
    tasks_.Go("balloon", [this](const base::Context& ctx) { server_->Run(ctx, *listener_).IgnoreError(); });
  }
  std::vector<int64_t> posted() {
    std::lock_guard l(m_);
    return posted_;
  }
  void TearDown() override {
    // The monitor ends first, while the service it talks to is still up; the service task is then
    // stopped before server_ and listener_, which it uses, are destroyed.
    MonitorTest::TearDown();
    tasks_.Stop();
  }

  static constexpr const char* kPipe = "\\\\.\\pipe\\norvakVirtualization";
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::TaskGroup tasks_;
  std::mutex m_;
  std::vector<int64_t> posted_;
};

TEST_F(BalloonTest, APauseShrinksTheVMsMemoryAndTheResumeGivesTheTargetBack) {
  // The dependencies are set by hand because start() passes no feature query and a pipe path that
  // does not exist.
  Dependencies deps;
  deps.pauseHandler = pause;
  deps.engines = engines;
  deps.cache = cache;
  deps.dispatcher = dispatcher;
  deps.settings = settings;
  deps.featureQuery = std::make_shared<balloonOn>();
  deps.balloonPipe = kPipe;
  deps.cpuTimes = [] { return base::Result<processes::PsOutput>(base::Error::New("no VM process")); };
  serve(8589934592);
  if (HasFatalFailure()) return;
  monitor = std::make_shared<Monitor>(std::move(deps));
  runner = base::Task("idle monitor test", [this] { EXPECT_FALSE(monitor->Run(ctx)); });
  boot();
  waitReduced();
  EXPECT_EQ(posted(), std::vector<int64_t>{kBalloonTarget});
  // An activity of 60 seconds makes the engine busy and outlasts the 20 seconds waitFor allows, so
  // the VM does not go idle again during the wait.
  ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::seconds(60), "read/ssh"));
  waitFor([&] { return !status().Reduced; }, "the VM to resume");
  // The second post is the 8 GiB (8 * 1024 * 1024 * 1024 = 8589934592 bytes) that GET reports as
  // the current target.
  EXPECT_EQ(posted(), (std::vector<int64_t>{kBalloonTarget, 8589934592}));
}

TEST_F(BalloonTest, WithoutTheBalloonServiceTheVMIsStillPausedAndNothingIsRestored) {
  Dependencies deps;
  deps.pauseHandler = pause;
  deps.engines = engines;
  deps.cache = cache;
  deps.dispatcher = dispatcher;
  deps.settings = settings;
  deps.featureQuery = std::make_shared<balloonOn>();
  // The test serves nothing under this name, so the balloon requests fail and the pause has to go
  // ahead without them.
  deps.balloonPipe = "\\\\.\\pipe\\nobodyServesThis";
  deps.cpuTimes = [] { return base::Result<processes::PsOutput>(base::Error::New("no VM process")); };
  env_.Set("NORVAK_PIPE_DIR", dir_.path());
  monitor = std::make_shared<Monitor>(std::move(deps));
  runner = base::Task("idle monitor test", [this] { EXPECT_FALSE(monitor->Run(ctx)); });
  boot();
  waitReduced();
  // taken() also empties the record, so the check after the resume sees unpause alone.
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"pause"});
  ASSERT_FALSE(monitor->OnTimedActivity(std::chrono::seconds(60), "read/ssh"));
  waitFor([&] { return !status().Reduced; }, "the VM to resume");
  EXPECT_EQ(pause->taken(), std::vector<std::string>{"unpause"});
}

}  // namespace
}  // namespace norvak::corehost::idle
