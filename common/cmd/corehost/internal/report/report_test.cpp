#include "common/cmd/corehost/internal/report/report.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::report {
namespace {

struct recording : telemetrylink::NoTelemetry {
  void TrackEvent(const std::string& name, const base::json::Any& fields) override {
    std::lock_guard lock(m);
    events.emplace_back(name, fields);
  }
  void FYI(const base::Error& err, const telemetrylink::Tabs& tabs) override {
    std::lock_guard lock(m);
    fyi.push_back(err.Message());
    lastTabs = tabs;
  }
  void UserIsBlocked(const base::Error& err, const telemetrylink::Tabs& tabs) override {
    std::lock_guard lock(m);
    blocked.push_back(err.Message());
    lastTabs = tabs;
  }
  std::mutex m;
  std::vector<std::pair<std::string, base::json::Any>> events;
  std::vector<std::string> fyi, blocked;
  telemetrylink::Tabs lastTabs;
};

struct errorAnswer {
  std::string title, message, error;
  std::vector<std::string> actions;
  bool unhandled = false, allowDiagnostics = false;
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    paths::Init(paths::ModeHost);
  }

  // The error window played by the test: reads what is shown, then acts as `window` says.
  std::shared_ptr<errorDisplay> display(std::function<void(ipc::Client&, base::json::Any)> window,
                                        bool unattended = false) {
    WindowOpener open = [this, window](const base::Context&) {
      windows_.Go("window", [this, window](const base::Context&) {
        auto client = ipc::NewClient("test", kPipe, "ErrorReportAPI");
        base::json::Any shown;
        if (base::Error err = client->GET("/error", std::chrono::seconds(30), &shown)) {
          ADD_FAILURE() << err.Message();
          return;
        }
        window(*client, shown);
      });
      return base::Error();
    };
    auto d = std::make_shared<errorDisplay>(unattended, kPipe, open, [this] { return base::Result<bool>(uiRunning_.load()); },
                                            tel_);
    d->pollEvery = std::chrono::milliseconds(5);
    return d;
  }

  static constexpr const char* kPipe = R"(\\.\pipe\errorReporter)";
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<recording> tel_ = std::make_shared<recording>();
  std::atomic<bool> uiRunning_{true};
  base::TaskGroup windows_;
};

TEST_F(ReportTest, WindowShowsTheErrorAndReturnsTheChosenAction) {
  base::json::Any shown;
  base::Error refused;
  auto d = display([&](ipc::Client& c, base::json::Any s) {
    shown = s;
    refused = c.POST("/action", std::chrono::seconds(30), base::json::Any{{"action", "Retry"}});
    EXPECT_FALSE(c.POST("/track", std::chrono::seconds(30),
                        base::json::Any{{"action", "click"}, {"context", "x"}, {"error", "forged"}}));
    EXPECT_FALSE(c.POST("/action", std::chrono::seconds(30), base::json::Any{{"action", "Reset to factory defaults"}}));
  });
  errorReport r(d, tel_, false);
  // A secret in the error's text never reaches the window or the report.
  auto label = r.ReportErrorToUser(base::Context::Background(),
                                   base::Error::New("pull failed: https://bob:s3cret@registry.example/v2/"));
  ASSERT_TRUE(label.ok()) << label.error().Message();
  EXPECT_EQ(*label, "Reset to factory defaults");
  windows_.Stop();

  EXPECT_EQ(shown["title"], "An unexpected error occurred");
  EXPECT_EQ(shown["actions"], (base::json::Any{"Quit", "Reset to factory defaults"}));
  EXPECT_EQ(shown["unhandled"], true);
  EXPECT_EQ(shown["allowDiagnostics"], true);
  EXPECT_NE(shown["error"].get<std::string>().find("pull failed"), std::string::npos);
  EXPECT_EQ(shown["error"].get<std::string>().find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(refused.Message().find("invalid action"), std::string::npos) << refused.Message();

  ASSERT_EQ(tel_->blocked.size(), 1u);
  EXPECT_EQ(tel_->blocked[0].find("s3cret"), std::string::npos) << tel_->blocked[0];
  EXPECT_EQ(tel_->lastTabs["Component"]["selectedRecoveryAction"], "Reset to factory defaults");
  ASSERT_EQ(tel_->events.size(), 1u);
  EXPECT_EQ(tel_->events[0].second["Error"].get<std::string>().find("forged"), std::string::npos);
  EXPECT_EQ(tel_->events[0].second["RecoveryId"], "UnhandledError");
  // The pipe exists only while a window is shown.
  auto socket = platform::PipeSocketPath(kPipe);
  ASSERT_TRUE(socket.ok());
  EXPECT_NE(::access(socket->c_str(), F_OK), 0);
}

TEST_F(ReportTest, EndsWithoutAChoice) {
  struct Case {
    std::string name;
    bool closeUI;         // the UI program goes away
    bool cancelCaller;    // the caller's context ends
  } cases[] = {{"UIGone", true, false}, {"CallerGaveUp", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uiRunning_ = true;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto d = display([&, cancel = cancel](ipc::Client&, base::json::Any) {
      if (c.closeUI) uiRunning_ = false;
      if (c.cancelCaller) cancel();
    });
    auto label = d->DisplayError(ctx, base::Error::New("boom"), false);
    ASSERT_TRUE(label.ok()) << label.error().Message();
    EXPECT_EQ(*label, "");
    windows_.Stop();
  }
}

TEST_F(ReportTest, SecondErrorWhileAWindowIsOpenContinuesAtOnce) {
  std::shared_ptr<errorDisplay> d;
  base::Result<std::string> second = std::string();
  d = display([&](ipc::Client& c, base::json::Any) {
    second = d->DisplayError(base::Context::Background(), base::Error::New("second"), false);
    EXPECT_FALSE(c.POST("/action", std::chrono::seconds(30), base::json::Any{{"action", "Quit"}}));
  });
  auto first = d->DisplayError(base::Context::Background(), base::Error::New("first"), false);
  windows_.Stop();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "Quit");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "Continue");
}

TEST_F(ReportTest, UnattendedShowsNothingButStillReports) {
  bool opened = false;
  WindowOpener open = [&](const base::Context&) {
    opened = true;
    return base::Error();
  };
  auto d = std::make_shared<errorDisplay>(true, kPipe, open, [] { return base::Result<bool>(true); }, tel_);
  errorReport r(d, tel_, true);
  const base::Error handled = errs().WithRecovery(base::Error::New("vm down"), recovery::VMHasShutdown);
  auto label = r.ReportErrorToUser(base::Context::Background(), handled);
  ASSERT_FALSE(label.ok());
  EXPECT_EQ(label.error().Message(), "unattended mode - force original error return");
  EXPECT_FALSE(opened);
  EXPECT_EQ(tel_->fyi.size(), 1u);
}

TEST_F(ReportTest, PrivilegedServiceRecoveryHidesTheErrorText) {
  base::json::Any shown;
  auto d = display([&](ipc::Client& c, base::json::Any s) {
    shown = s;
    EXPECT_FALSE(c.POST("/action", std::chrono::seconds(30), base::json::Any{{"action", s["actions"][0]}}));
  });
  auto err = errs().WithRecovery(base::Error::New("service stopped"), recovery::NorvakServiceNotRunning);
  ASSERT_TRUE(d->DisplayError(base::Context::Background(), err, false).ok());
  windows_.Stop();
  EXPECT_EQ(shown["error"], "");
  EXPECT_EQ(shown["unhandled"], false);
  EXPECT_EQ(shown["allowDiagnostics"], false);
}

}  // namespace
}  // namespace norvak::corehost::report
