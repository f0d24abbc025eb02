/*
 * Tests the install routes against two handlers that share one settings store: one with recording
 * and failing helpers, the other with the platform's own checker and configuration. The tests
 * follow a finish or cancel from the request to the stored settings and to the thread that waits
 * for it, and follow states from the checker's callback or a repair to the event stream. Public
 * fields on the helpers let a test inject an error midway or push a state by hand.
 */
#include "common/cmd/corehost/internal/handlers/install/install.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/errordef/errordef.h"

namespace norvak::corehost::handlers::install {
namespace {

using JSON = base::json::Any;

// Notes the choices before returning err, so a call that is made to fail is recorded too.
class recordingCLI : public CLIConfiguration {
 public:
  base::Error Apply(const base::Context&, const CLIChoices& c) override {
    applied.push_back(c);
    return err;
  }
  std::vector<CLIChoices> applied;
  base::Error err;
};

// Its repair always fails, while its check reports one missing binary unless checkErr is set. It
// keeps the handler's callback so that a test can report a state as the checker would.
class failingChecker : public IntegrityChecker {
 public:
  base::Result<State> CheckInstall(const base::Context&) override {
    if (checkErr) return checkErr;
    State s;
    s.BinariesBasePath = "/usr/local/bin";
    s.MissingBinaries = {{"", "norvak-credential-helper", ""}};
    return s;
  }
  base::Error Repair(const base::Context&) override { return base::Error::New("access denied"); }
  void OnStateChange(std::function<base::Error(const State&)> cb) override { callback = std::move(cb); }
  std::function<base::Error(const State&)> callback;
  base::Error checkErr;
};

// Keeps each error it was asked to show. With fail set it still records the error but reports that
// showing it did not work.
class recordingReporter : public report::ErrorReporter {
 public:
  base::Result<std::string> ReportErrorToUser(const base::Context&, const base::Error& err) override {
    shown.push_back(err);
    if (fail) return base::Error::New("window closed");
    return std::string("Quit");
  }
  std::vector<base::Error> shown;
  bool fail = false;
};

class InstallRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // The install screen starts as due and the onboarding as not shown, so a change to either by a
    // route can be seen.
    loader->Provide({{"showInstallScreen", JSON(true)}, {"displayedOnboarding", JSON(false)}});
    factory = component::NewFactory(loader);
    handler = NewHandler(factory, cli, checker, reporter);
    plain = NewHandler(factory, PlatformCLIConfiguration(), PlatformIntegrityChecker(), reporter);
    Start({handler.get()}, "install-routes");
    Start({plain.get()}, "install-platform");
    // Requests go to the server named here, so with two running the choice is made explicit: the
    // recording handler is the default and a test switches when it wants the other.
    pipe_ = "install-routes";
  }
  // Makes a new settings view on each call, so the tests read back through the factory and not
  // through the handler.
  settings stored() { return component::NewSettings<settings>(factory)->Get(); }

  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<recordingCLI> cli = std::make_shared<recordingCLI>();
  std::shared_ptr<failingChecker> checker = std::make_shared<failingChecker>();
  std::shared_ptr<recordingReporter> reporter = std::make_shared<recordingReporter>();
  std::shared_ptr<Handler> handler, plain;
};

TEST_F(InstallRoutes, EveryRouteIsForHostCallersOnly) {
  // The platform handler has no helper that fails, so each host request can be expected to answer
  // 200.
  pipe_ = "install-platform";
  CheckAccess({
      {"POST", "/install/finish", "{}", 200, 403},
      {"POST", "/install/cancel", "", 200, 403},
      {"GET", "/install/check", "", 200, 403},
      {"POST", "/install/repair", "", 200, 403},
      {"POST", "/install/onboard", "", 200, 403},
  });
  // The event route is checked apart from the table because it answers with a stream.
  EXPECT_EQ(StreamStatus("/install/events", false), 200);
  EXPECT_EQ(StreamStatus("/install/events", true), 403);
  // This platform's checker has nothing to report.
  EXPECT_EQ(Curl("GET", "/install/check").Json(),
            JSON::parse(R"({"binariesBasePath":"","hasCliPlugins":false,"invalidSocketMessage":"","invalidSockets":false,"valid":false})"));
}

TEST_F(InstallRoutes, FinishRecordsTheChoicesAndWakesStartUp) {
  std::atomic<bool> woke{false};
  // The thread may begin its wait before or after the finish arrives; the channel's single slot
  // keeps the signal, so both orders work.
  std::thread startup([&] {
    handler->WaitForFinish(base::Context::Background());
    woke = true;
  });
  auto a = Curl("POST", "/install/finish",
                R"({"enablePrivilegedPorts":true,"norvakBinInstallPath":"","wslInstallMode":"","installType":"x","updateHostsFile":true})");
  EXPECT_EQ(a.status, 200) << a.body;
  // Returns only if the finish woke the waiting thread; without the signal the test would hang
  // here and not fail.
  startup.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(handler->Cancelled());
  auto s = stored();
  // The one request value enablePrivilegedPorts shows up in two places: as RequireCorvane in the
  // settings and as requireHelper in the command-line choices.
  EXPECT_TRUE(s.RequireCorvane);
  EXPECT_FALSE(s.ShowInstallScreen);
  EXPECT_FALSE(s.DisplayedOnboarding);
  ASSERT_EQ(cli->applied.size(), 1u);
  EXPECT_TRUE(cli->applied[0].requireHelper);
  EXPECT_TRUE(cli->applied[0].fromInstallScreen);
  EXPECT_FALSE(cli->applied[0].cliHints);

  // A cancel, then a finish nobody waits for: neither blocks, and the cancel is remembered.
  auto client = Client();
  // The cancel fills the channel's slot and the finish finds it full, so its own signal is dropped
  // without blocking. The single wait below takes the one signal that is there.
  EXPECT_FALSE(client->CancelInstall(base::Context::Background()));
  EXPECT_FALSE(client->FinishInstall(base::Context::Background(), {true, "/opt/bin", true, false, false, "", false, "wsl"}));
  handler->WaitForFinish(base::Context::Background());
  // Still true although a finish came after the cancel.
  EXPECT_TRUE(handler->Cancelled());
  EXPECT_EQ(stored().NorvakBinInstallPath, "/opt/bin");
  EXPECT_TRUE(cli->applied.back().shellCompletion);
  EXPECT_FALSE(client->SetUserOnboarded(base::Context::Background()));
  EXPECT_TRUE(stored().DisplayedOnboarding);
}

// The first two bodies fail while being decoded and the third fails in Apply, which comes before
// the settings update and the signal.
TEST_F(InstallRoutes, FailuresChangeNothing) {
  cli->err = base::Error::New("cannot write the binaries");
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/install/finish", "{", 400, ""},
      {"POST", "/install/finish", R"({"enableIntegrityCheck":"yes"})", 400, ""},
      {"POST", "/install/finish", "{}", 500, "cannot write the binaries"},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    // An empty message in the table means the wording is left open; for undecodable bodies only
    // the status is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
  }
  // The screen is still due, which shows that no failed finish got as far as the settings update.
  EXPECT_TRUE(stored().ShowInstallScreen);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  handler->WaitForFinish(ctx);  // no signal was put: returns at the context's end
  cancel();
  EXPECT_FALSE(handler->Cancelled());
  checker->checkErr = base::Error::New("cannot read the folder");
  EXPECT_EQ(Curl("GET", "/install/check").status, 500);
}

TEST_F(InstallRoutes, ARepairShownToTheUserCountsAsPartialAndPublishesAValidState) {
  // Opened before any state is published, so that the stream is there to receive both events.
  auto stream = Stream("/install/events");
  ASSERT_FALSE(checker->callback(State{"/x", false, "", false, {}, false, {}}));
  EXPECT_EQ(testing::RouteTest::NextData(*stream).at("binariesBasePath"), "/x");
  // The checker's repair fails, yet the request succeeds because the reporter was able to show the
  // error.
  EXPECT_EQ(Curl("POST", "/install/repair").status, 200);
  ASSERT_EQ(reporter->shown.size(), 1u);
  EXPECT_EQ(reporter->shown[0].Message(), "failed to repair the configuration: access denied");
  EXPECT_EQ(errordef::FindRecovery(reporter->shown[0])->Recovery()->Title, "Norvak Desktop - Partial repair executed");
  auto valid = testing::RouteTest::NextData(*stream);
  EXPECT_EQ(valid.at("valid"), true);
  // The valid state is built afresh and names no binaries, and an empty list is left out of the
  // JSON.
  EXPECT_FALSE(valid.contains("missingBinaries"));
  // From here showing the error fails as well, and that failure is what the caller gets, not the
  // repair's own error.
  reporter->fail = true;
  auto a = Curl("POST", "/install/repair");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "reporting error to user: window closed");
  auto check = Client()->CheckInstall(base::Context::Background());
  ASSERT_TRUE(check.ok());
  // The valid state published earlier is not remembered: each check asks the checker again, which
  // still reports its missing binary.
  EXPECT_EQ(check->MissingBinaries.size(), 1u);
}

}  // namespace
}  // namespace norvak::corehost::handlers::install
