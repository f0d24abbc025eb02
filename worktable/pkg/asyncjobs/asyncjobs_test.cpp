#include "worktable/pkg/asyncjobs/asyncjobs.h"

#include <gtest/gtest.h>

#include <future>

#include "base/file.h"
#include "base/strings.h"
#include "platform/env_testing.h"
#include "worktable/pkg/analytics/analytics.h"

namespace norvak::worktable::asyncjobs {
namespace {

// The status service, recording each update before passing it on; `during` runs inside an
// update, at the moment the status is being written.
class recordingService : public storeevents::Service {
 public:
  explicit recordingService(storeevents::Service& next) : next_(next) {}
  base::Error UpdateEnvStatus(const devenvs::ID& id, const std::string& status, const std::string& reason) override {
    {
      std::lock_guard lock(mu);
      updates.push_back(status + ": " + reason);
    }
    if (during) during(status);
    return next_.UpdateEnvStatus(id, status, reason);
  }
  std::mutex mu;
  std::vector<std::string> updates;
  std::function<void(const std::string&)> during;

 private:
  storeevents::Service& next_;
};

std::unique_ptr<store::Store> storeIn(const std::string& dir) {
  auto s = store::NewStore({store::WithStorePath(dir)});
  return s.ok() ? std::move(*s) : nullptr;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    env_.ID.value = "abc";
    env_.Name = "demo";
    ASSERT_FALSE(store_->Add(env_));
    loop_ = base::Task("broker", [this] { broker_->Start(); });
  }
  void TearDown() override {
    runner_.reset();
    broker_->Stop();
    loop_.Join();
  }
  std::vector<std::string> updates() {
    std::lock_guard lock(recorder_.mu);
    return recorder_.updates;
  }
  std::string logFile() { return base::ReadFile(dir_.Join("demo/devenv.log")).value_or(""); }

  platform::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_ = storeIn(dir_.path());
  std::unique_ptr<events::Broker> broker_ = events::NewBroker();
  base::Task loop_;
  std::unique_ptr<storeevents::Service> service_ = storeevents::NewService(*broker_, *store_);
  devenvs::DevEnv env_;
  recordingService recorder_{*service_};
  std::unique_ptr<Runner> runner_ = std::make_unique<Runner>(*store_, recorder_);
};

TEST_F(RunnerTest, ASecondJobIsRefusedAndACancelledOneEndsStopping) {
  std::promise<void> started;
  // The request's usage event goes with the job as a copy; the request's own context may end.
  auto [request, endRequest] = base::WithCancel(analytics::WithEvent(base::Context::Background(), analytics::NewEvent()));
  (*analytics::CurrentEvent(request))->Route = "/:id/start";
  std::string jobRoute;
  ASSERT_FALSE(runner_->StartAsync(request, env_, "start",
                                   [&](const base::Context& ctx, progress::Logger& logger) {
                                     logger.Log("starting").IgnoreError();
                                     auto event = analytics::CurrentEvent(ctx);
                                     if (event.ok()) {
                                       jobRoute = (*event)->Route;
                                       (*event)->BaseImage = "job's own";
                                     }
                                     started.set_value();
                                     ctx.Wait();
                                     return ctx.Err();
                                   }));
  started.get_future().wait();
  endRequest();
  EXPECT_EQ(jobRoute, "/:id/start");
  EXPECT_EQ((*analytics::CurrentEvent(request))->BaseImage, "");
  base::Error second = runner_->StartAsync(base::Context::Background(), env_, "create",
                                           [](const base::Context&, progress::Logger&) { return base::Error{}; });
  ASSERT_TRUE(second);
  EXPECT_TRUE(base::HasPrefix(second.Message(), "job already in progress for {")) << second.Message();
  EXPECT_TRUE(base::HasSuffix(second.Message(), " : start")) << second.Message();
  runner_->Cancel(devenvs::ID{"ABC"});
  EXPECT_EQ(updates(), (std::vector<std::string>{"stopping: cancelling start", "stopping: start canceled"}));
  EXPECT_EQ(store_->GetByID(env_.ID)->State, (devenvs::State{"stopping", "start canceled"}));
  EXPECT_TRUE(base::HasPrefix(logFile(), "starting\n")) << logFile();
  // The environment is free again; with no job, Cancel and Wait return at once.
  runner_->Cancel(env_.ID);
  runner_->Wait(env_.ID);
  ASSERT_FALSE(runner_->StartAsync(base::Context::Background(), env_, "create",
                                   [](const base::Context&, progress::Logger& logger) { return logger.Log("made"); }));
  runner_->Wait(env_.ID);
  EXPECT_TRUE(base::HasSuffix(logFile(), "made\n")) << logFile();
}

// A failed job's status is written while the job still holds the environment: a job started
// after it can never have its status overwritten by the failed one's.
TEST_F(RunnerTest, AFailureIsTheEnvironmentsErrorWrittenBeforeTheJobLetsGo) {
  std::string startedDuring = "<none>";
  recorder_.during = [&](const std::string& status) {
    if (status != "error") return;
    base::Error next = runner_->StartAsync(base::Context::Background(), env_, "start",
                                           [](const base::Context&, progress::Logger&) { return base::Error{}; });
    startedDuring = next ? "refused" : "started";
  };
  ASSERT_FALSE(runner_->StartAsync(base::Context::Background(), env_, "create",
                                   [](const base::Context&, progress::Logger&) {
                                     return base::Error::New("clone failed");
                                   }));
  runner_->Wait(env_.ID);
  EXPECT_EQ(startedDuring, "refused");
  EXPECT_EQ(store_->GetByID(env_.ID)->State, (devenvs::State{"error", "clone failed"}));
  EXPECT_EQ(logFile(), "clone failed\n");
}

}  // namespace
}  // namespace norvak::worktable::asyncjobs
