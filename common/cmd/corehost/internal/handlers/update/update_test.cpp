#include "common/cmd/corehost/internal/handlers/update/update.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers::update {
namespace {

namespace upd = corehost::update;

// The routes over a checker of an unattended run (no appcast until one is named).
class UpdateRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    upd::CheckerDeps d;
    d.settings = [this] {
      upd::updateSettings s;
      s.DisableUpdate = {locked_.load(), locked_.load()};
      return s;
    };
    d.versions = [] { return base::Result<upd::Versions>(upd::Versions{"100", "4.100"}); };
    d.appcast = std::make_shared<upd::AppcastGetter>(nullptr, "http://127.0.0.1:1", "http://127.0.0.1:1", base::Duration{});
    system::OsInfo host;
    d.parser = std::make_shared<upd::Parser>(upd::HostSupport([host] { return base::Result<system::OsInfo>(host); }), host);
    d.downloader = std::make_shared<upd::Downloader>(upd::DownloaderOptions{.cacheDir = dir_.Join("cache")});
    d.track = [](const std::string&, const base::json::Any&) {};
    d.unattended = true;
    checker_ = std::make_shared<upd::Checker>(std::move(d));
    ASSERT_FALSE(checker_->Initialize(base::Context::Background()));
    handler_ = Handler::NewHandler(checker_);
    Start({handler_.get()});
  }
  void TearDown() override {
    checker_->Stop();
    RouteTest::TearDown();
  }

  platform::testing::TempDir dir_;
  std::atomic<bool> locked_ = false;
  std::shared_ptr<upd::Checker> checker_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(UpdateRoutes, EveryRouteIsForTheHostOnly) {
  CheckAccess({{"GET", "/update", "", 200, 403},
               {"POST", "/update/check", R"({"skipCheck":true})", 200, 403},
               {"POST", "/update/download", "", 200, 403},
               {"POST", "/update/reset", "", 200, 403},
               // No update host answers: the error answer.
               {"GET", "/update/highlights/4.1", "", 500, 403}});
  EXPECT_EQ(StreamStatus("/update/events", true), 403);
}

TEST_F(UpdateRoutes, DownloadAnswersAndTheStream) {
  auto stream = Stream("/update/events");
  EXPECT_EQ(NextData(*stream)["updateStatus"], "upToDate");
  auto a = Curl("POST", "/update/download");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "") << "nothing to download is no failure";
  EXPECT_EQ(NextData(*stream)["updateStatus"], "upToDate");
  locked_ = true;
  a = Curl("POST", "/update/download");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "updates have been disabled by your administrator");
  a = Curl("POST", "/update/apply");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "cannot apply update, verify the update is downloaded or its preparation is not on going");
  EXPECT_EQ(Curl("POST", "/update/check", "[").status, 400);
  auto checked = Curl("POST", "/update/check", "").Json();
  EXPECT_EQ(checked["updateStatus"], "upToDate") << "the answer is the state before the lock is applied";
  EXPECT_EQ(Curl("GET", "/update").Json()["updateStatus"], "adminSettingsLocked");
}

}  // namespace
}  // namespace norvak::corehost::handlers::update
