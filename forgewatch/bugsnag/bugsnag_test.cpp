/*
 * Runs the reporter against a local HTTP server and reads back, as JSON, what arrived there. The
 * fixture clears the environment, points the folders and the delivery at places of its own, and
 * undoes the process-wide parts afterwards. A test sets the key, calls Configure and then Notify;
 * since Notify waits for delivery, the recorded requests can be read as soon as it returns.
 */
#include "forgewatch/bugsnag/bugsnag.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/version/version.h"
#include "platform/env_testing.h"

namespace norvak::forgewatch::bugsnag {
namespace {

using base::json::Any;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that runs the tests may have these set; left in place they would turn reports on
    // or change the stage.
    for (const char* v : {"BUGSNAG_API_KEY", "CI", "STAGE_NAME"}) folders_.env().Unset(v);
    folders_.env().Set("HOME", folders_.root() + "/home");
    folders_.env().Set("APPDATA", folders_.root() + "/appdata");
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
    // status_ is read at each request, not when the server starts, so a test can change the answer
    // at any point before Notify.
    auto srv = httpclient::httptest::Server::Start([this](const RecordedRequest&) { return Reply{.Status = status_}; });
    ASSERT_TRUE(srv.ok());
    server_ = std::move(*srv);
    SetDeliveryForTesting({.endpoint = server_->URL()});
  }
  // The delivery and the paths mode live outside the fixture and would otherwise carry over into
  // the next test.
  void TearDown() override {
    ResetForTesting();
    paths::testing::Reset();
  }
  // Holds every report since the server started, oldest first, so a test that sends several must
  // index or count.
  std::vector<Any> Reports() {
    std::vector<Any> out;
    for (const auto& r : server_->Requests()) out.push_back(Any::parse(r.Body));
    return out;
  }
  std::string TrackID() { return folders_.root() + "/appdata/Norvak/.trackid"; }

  platform::testing::ScopedFolders folders_;
  std::unique_ptr<httpclient::httptest::Server> server_;
  int status_ = 200;
};

TEST_F(ReportTest, WithoutAKeyNothingIsConfiguredOrSent) {
  // Configure returns an error value, so false means that it succeeded, here without finding a
  // key.
  EXPECT_FALSE(Configure());
  EXPECT_FALSE(Configured());
  Notify(base::Error::New("lost"));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ReportTest, AReportCarriesTheKeyStageUserAndTabs) {
  folders_.env().Set("BUGSNAG_API_KEY", "0123456789abcdef0123456789abcdef");
  std::filesystem::create_directories(folders_.root() + "/appdata/Norvak");
  // The blanks around the identifier and the second line must both be gone from the report:
  // "the-user-id" is all that is left.
  std::ofstream(TrackID()) << "  the-user-id \nsecond line\n";
  ASSERT_FALSE(Configure());
  ASSERT_TRUE(Configured());
  Notify(base::Error::New("failed to start server: listen: address in use"), {{"request", {{"path", "/builds"}}}});
  Notify(base::Error::New("again"));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  const Any& r = reports[0];
  EXPECT_EQ(r["apiKey"], "0123456789abcdef0123456789abcdef");
  const Any& e = r["events"][0];
  EXPECT_EQ(e["exceptions"][0]["message"], "failed to start server: listen: address in use");
  EXPECT_EQ(e["severity"], "error");
  EXPECT_EQ(e["app"]["type"], "windows");
  EXPECT_EQ(e["app"]["version"], std::string(version::Version));
  EXPECT_EQ(e["app"]["releaseStage"], "prod");
  EXPECT_EQ(e["user"]["id"], "the-user-id");
  EXPECT_EQ(e["user"]["name"].get<std::string>().size(), 36u);
  EXPECT_NE(e["user"]["name"], reports[1]["events"][0]["user"]["name"]) << "a fresh name for every report";
  EXPECT_EQ(e["metaData"]["request"]["path"], "/builds");
  EXPECT_EQ(e["metaData"]["os"], (Any{{"name", "windows"}, {"arch", "amd64"}}));
  EXPECT_EQ(e["metaData"]["app"]["revision"], std::string(version::Revision));
  // The size is checked as well, so that a further entry in this tab does not go out unnoticed.
  EXPECT_EQ(e["metaData"]["app"].size(), 2u) << e["metaData"]["app"].dump();
}

// The stack of the caller goes with the report; the program's own frames are the project's.
__attribute__((noinline)) void NotifyFromHere() { Notify(base::Error::New("from here")); }

TEST_F(ReportTest, AReportCarriesTheCallersStackWithTheProjectsFramesMarked) {
  folders_.env().Set("BUGSNAG_API_KEY", "k");
  ASSERT_FALSE(Configure());
  NotifyFromHere();
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const Any& frames = reports[0]["events"][0]["exceptions"][0]["stacktrace"];
  ASSERT_FALSE(frames.empty());
  // The first frame has to be the caller and not Notify itself; noinline keeps NotifyFromHere as a
  // frame of its own.
  EXPECT_NE(frames[0]["method"].get<std::string>().find("NotifyFromHere"), std::string::npos) << frames.dump();
  EXPECT_TRUE(frames[0]["inProject"].get<bool>());
  EXPECT_NE(frames[0]["file"].get<std::string>().find("bugsnag_test.cpp"), std::string::npos) << frames.dump();
  EXPECT_GT(frames[0]["lineNumber"].get<int64_t>(), 0);
  bool outside = false;  // the test framework's frames below are not ours
  for (const auto& f : frames) {
    if (f["method"].get<std::string>().starts_with("testing::")) outside = outside || !f["inProject"].get<bool>();
  }
  EXPECT_TRUE(outside) << frames.dump();
}

TEST_F(ReportTest, StageAndUserIdentifierCases) {
  folders_.env().Set("BUGSNAG_API_KEY", "k");
  // CI counts only when it is exactly "true", and an empty STAGE_NAME differs from an unset one:
  // empty gives "ci", unset gives "prod".
  const struct {
    const char* name;
    std::optional<std::string> ci, stageName, trackid;  // nullopt: unset / no file
    std::string stage, user;
  } cases[] = {
      {"ci with an empty stage name", "true", "", "abc", "ci", "abc"},
      {"ci without a stage name", "true", std::nullopt, "", "prod", ""},
      {"ci not exactly true", "TRUE", "build", "id", "prod", "id"},
      {"no trackid file: empty, not made", std::nullopt, std::nullopt, std::nullopt, "prod", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScopedEnv env;
    c.ci ? env.Set("CI", *c.ci) : env.Unset("CI");
    c.stageName ? env.Set("STAGE_NAME", *c.stageName) : env.Unset("STAGE_NAME");
    // Removes the file the case before has written, so that a case without one really starts
    // without it.
    std::filesystem::remove_all(folders_.root() + "/appdata");
    if (c.trackid) {
      std::filesystem::create_directories(folders_.root() + "/appdata/Norvak");
      std::ofstream(TrackID()) << *c.trackid;
    }
    // The server keeps the requests of earlier cases, so one more than before is expected and the
    // last one is looked at.
    const size_t before = server_->Requests().size();
    ASSERT_FALSE(Configure());
    Notify(base::Error::New("x"));
    auto reports = Reports();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back()["events"][0]["app"]["releaseStage"], c.stage);
    EXPECT_EQ(reports.back()["events"][0]["user"]["id"], c.user);
    if (!c.trackid) EXPECT_FALSE(std::filesystem::exists(TrackID()));
  }
}

TEST_F(ReportTest, AFailedSendIsAWarningAndNothingMore) {
  folders_.env().Set("BUGSNAG_API_KEY", "k");
  ASSERT_FALSE(Configure());
  auto captured = std::make_shared<norvak::logger::testing::CapturedLog>();
  logger::Log().logger().AddHook(captured);
  // Notify returns nothing, so the logged warning is the only sign of the refused report.
  status_ = 500;
  Notify(base::Error::New("x"));
  auto warned = captured->Take(norvak::logger::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("failed to send bugsnag report: ", 0), 0u) << warned[0];
}

TEST_F(ReportTest, ReportsCarryNoSecrets) {
  folders_.env().Set("BUGSNAG_API_KEY", "k");
  ASSERT_FALSE(Configure());
  Notify(base::Error::New("x"), {{"auth", {{"token", "s3cr3t-value"}}}});
  auto reports = Reports();
  // One report must still arrive, or the search below would have nothing to look through.
  ASSERT_EQ(reports.size(), 1u);
  // The whole body is searched, so the value may not turn up under another key either.
  EXPECT_EQ(reports[0].dump().find("s3cr3t-value"), std::string::npos) << reports[0].dump();
}

}  // namespace
}  // namespace norvak::forgewatch::bugsnag
