/*
 * Runs the update checker against a local nginx that serves an appcast, an installer and the
 * installer's signature, so fetching, downloading, verifying and launching take their real paths.
 * A test first sets any hook it needs, such as the appcast host, and then calls Make, which copies
 * the hooks into a new checker, initializes it and registers a recording publisher. The test then
 * drives the checker and compares returned states, stored states, publications and tracked events.
 * Callbacks arrive on the checker's own threads and share the fixture's records under one mutex,
 * so asynchronous results are polled for before they are asserted.
 */
#include "common/cmd/corehost/internal/update/checker.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/update/nginx_testing.h"
#include "common/cmd/corehost/internal/update/signing_testing.h"
#include "platform/env_testing.h"
#include "standins/launchrecord/launchrecord.h"

namespace norvak::corehost::update {
namespace {

namespace st = backend::update;

// The checker over an appcast and installers served by nginx, settings a test changes, and a
// publisher that records every state.
class CheckerTest : public ::testing::Test {
 protected:
  // The order matters: the installer must be read and nginx started before Appcast runs, because
  // each appcast entry carries the installer's length and checksum and nginx's URL. The
  // directories come first since an ofstream does not create them.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("www/win/main/amd64"));
    std::filesystem::create_directories(dir_.Join("records"));
    std::ifstream in(NORVAK_INSTALLER_STANDIN_PATH, std::ios::binary);
    installer_ = std::string(std::istreambuf_iterator<char>(in), {});
    std::ofstream(dir_.Join("www/Installer.exe"), std::ios::binary) << installer_;
    // Downloader::Verify asks for the installer's URL with ".sig" appended, so the signature has
    // to sit beside the installer under exactly this name.
    std::ofstream(dir_.Join("www/Installer.exe.sig"), std::ios::binary) << key_.Sign(installer_);
    auto n = testing::Nginx::Start(dir_.Join("www"), dir_.Join("nginx"));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    nginx_ = std::move(*n);
    Appcast({"110"});
    env_.Set("NORVAK_STANDIN_RECORDS", dir_.Join("records"));
  }
  // The checker is null when SetUp failed or a test ended before Make. Its callbacks capture the
  // fixture, so its tasks are stopped while the fixture's members still exist.
  void TearDown() override {
    if (checker_) checker_->Stop();
  }

  // Replaces the appcast that nginx serves, so a test can change the offer while the checker runs.
  // Build "110" becomes version "4.110" with the highlights "notes 110". Each build points to the
  // same installer file; only the metadata differs.
  void Appcast(std::vector<std::string> builds) {
    base::json::Any items = base::json::Any::array();
    for (const auto& b : builds) {
      items.push_back({{"appVersion", "4." + b}, {"buildNumber", b}, {"visibility", "public"},
                       {"highlights", {{{"description", "notes " + b}}}},
                       {"artifacts",
                        {{{"type", "exe"}, {"url", nginx_->URL() + "/Installer.exe"}, {"length", std::to_string(installer_.size())},
                          {"checksum", testing::Sha256Hex(installer_)}}}}});
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next check can request it.
    std::ofstream(dir_.Join("www/win/main/amd64/appcast.json")) << base::json::Any{{"items", items}}.dump();
  }

  // Hooks and the appcast host are read here; setting them after this call has no effect on the
  // checker. Registering the publisher delivers the current state at once, which is why a test
  // sees one "upToDate" before it has done anything.
  void Make(updateSettings s = {}) {
    settings_ = s;
    CheckerDeps d;
    // The checker asks for the settings from its own threads while a test edits them, so the copy
    // is taken under the lock.
    d.settings = [this] {
      std::lock_guard g(mu_);
      return settings_;
    };
    d.settingsChanges = changes_;
    // The running build is 100, so the builds 110 and 120 used by the tests both count as newer.
    d.versions = [] { return base::Result<Versions>(Versions{"100", "4.100"}); };
    const std::string updateHost = appcastHost_.empty() ? nginx_->URL() : appcastHost_;
    d.appcast = std::make_shared<AppcastGetter>(nullptr, updateHost, updateHost, base::Duration{});
    d.beforePublish = beforePublish_;
    // A fixed Windows host makes the parser's answer independent of the machine that runs the
    // tests.
    system::OsInfo host;
    host.Name = "windows";
    host.BuildNumber = "22631";
    d.parser = std::make_shared<Parser>(HostSupport([host] { return base::Result<system::OsInfo>(host); }), host);
    // The public half of the key that signed the installer in SetUp; with another key each
    // download would fail its signature check.
    d.downloader = std::make_shared<Downloader>(DownloaderOptions{.transport = nullptr, .cacheDir = dir_.Join("cache"),
                                                                  .publicKeyPEM = key_.PublicPEM()});
    d.track = [this](const std::string& e, const base::json::Any&) {
      std::lock_guard g(mu_);
      events_.push_back(e);
    };
    d.report = [this](const base::Error& err, const std::string&) {
      std::lock_guard g(mu_);
      reports_.push_back(err.Message());
    };
    checker_ = std::make_unique<Checker>(std::move(d));
    ASSERT_FALSE(checker_->Initialize(ctx_));
    checker_->RegisterPublisher([this](const State& s) {
      std::lock_guard g(mu_);
      published_.push_back(s.UpdateStatus);
    });
  }
  // Takes the recorded states and leaves the list empty, so each call shows just what was
  // published since the one before.
  std::vector<std::string> Published() {
    std::lock_guard g(mu_);
    return std::exchange(published_, {});
  }

  std::string appcastHost_;
  std::function<void(const State&)> beforePublish_;
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  testing::SigningKey key_;
  std::string installer_;
  std::unique_ptr<testing::Nginx> nginx_;
  // Guards settings_ and the three record vectors, which callbacks on other threads use together
  // with the test.
  std::mutex mu_;
  updateSettings settings_;
  std::vector<std::string> published_, events_, reports_;
  std::shared_ptr<base::Channel<updateSettings>> changes_ = std::make_shared<base::Channel<updateSettings>>(1);
  // Declared after the mutex and the records its callbacks use, so it is destroyed before them.
  std::unique_ptr<Checker> checker_;
  base::Context ctx_;
};

// Follows one offer from check to launch, then a failed installation and a newer offer on top of
// the prepared one.
TEST_F(CheckerTest, AFoundUpdateIsDownloadedPreparedAndInstalledWithTheInstallersCommandLine) {
  Make();
  EXPECT_EQ(Published(), std::vector<std::string>{"upToDate"});
  State s = checker_->Check(ctx_);
  ASSERT_EQ(s.UpdateStatus, st::kUpdateAvailable) << s.ErrorMessage;
  EXPECT_EQ(s.TargetBuild, "110");
  EXPECT_EQ(s.Highlights, "notes 110");
  EXPECT_EQ(Published(), std::vector<std::string>{"updateAvailable"});

  ASSERT_FALSE(checker_->DownloadAndPrepareInstall());
  // The state changes before its publication reaches the publisher: wait for the latter.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard g(mu_);
    return std::find(published_.begin(), published_.end(), "prepareInstallComplete") != published_.end();
  })) << checker_->GetState().String();
  auto published = Published();
  std::erase(published, "downloadingInBackground");  // progress states, as many as ticks
  EXPECT_EQ(published, (std::vector<std::string>{"backgroundDownloadComplete", "preparingInstall", "prepareInstallComplete"}));

  // A newer build is offered while 110 is already prepared. The dry run must leave the stored
  // state alone; the settings change further down makes a real check pick up the same offer.
  Appcast({"120"});
  (void)checker_->CheckAppcastFetch(ctx_);
  EXPECT_EQ(checker_->GetState().UpdateStatus, st::kPrepareInstallComplete) << "a dry run stores nothing";

  const std::string downloaded = checker_->GetState().DownloadedFilePath;
  // Makes the launched installer exit with 3. Apply returns without an error because the launch
  // itself succeeds; the failure shows up later as a state that is prepared again but carries an
  // error message.
  env_.Set("NORVAK_STANDIN_INSTALLER_EXIT", "3");
  ASSERT_FALSE(checker_->Apply(ctx_));
  ASSERT_TRUE(testmain::WaitUntil([&] {
    auto now = checker_->GetState();
    return now.UpdateStatus == st::kPrepareInstallComplete && now.ErrorMessage == "failed to install update";
  })) << checker_->GetState().String();
  // A background check (here the one a settings change starts) that finds a newer build keeps
  // the prepared one, and says so; that state cannot be applied.
  (void)changes_->TrySend(updateSettings{});
  ASSERT_TRUE(testmain::WaitUntil(
      [&] { return checker_->GetState().UpdateStatus == st::kPrepareInstallCompleteUpdateAvailable; }))
      << checker_->GetState().String();
  EXPECT_EQ(checker_->GetState().TargetBuild, "120");
  EXPECT_TRUE(base::Is(checker_->Apply(ctx_), ErrCannotApply));
  // Apply was called twice, but the second call was refused before any launch, so one record is
  // expected. Its first argument is the path of the downloaded file.
  auto launches = standins::launchrecord::Read(dir_.Join("records/installer.jsonl"));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Argv, (std::vector<std::string>{downloaded, "install", "--auto-update",
                                                        "--confirm", "--auto-close-and-start-app"}));
  // The refused second Apply still tracks its menu action, which is why that event also ends the
  // list, with no EventInstallingUpdate after it.
  std::lock_guard g(mu_);
  EXPECT_EQ(events_, (std::vector<std::string>{"EventDownloadBackgroundUpdate", "EventBackgroundDownloadCompleted",
                                               "EventPrepareInstall", "EventPrepareInstall",
                                               "ActionMenuInstallBackgroundUpdate", "EventInstallingUpdate",
                                               "ActionMenuInstallBackgroundUpdate"}));
}

// Verification after the download is not enough, as the file can change while it waits in the
// cache. Apply therefore verifies again just before launching.
TEST_F(CheckerTest, AnInstallerChangedInTheCacheIsNotRun) {
  Make();
  ASSERT_EQ(checker_->Check(ctx_).UpdateStatus, st::kUpdateAvailable);
  ASSERT_FALSE(checker_->DownloadAndPrepareInstall());
  ASSERT_TRUE(testmain::WaitUntil([&] { return checker_->GetState().UpdateStatus == st::kPrepareInstallComplete; }));
  const std::string path = checker_->GetState().DownloadedFilePath;
  // Overwrites the prepared installer with a script that would leave a file named "ran" behind if
  // it were executed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\ntouch " << dir_.Join("ran") << "\n";
  base::Error err = checker_->Apply(ctx_);
  ASSERT_TRUE(err);
  // Only the prefix is compared, so the test does not depend on which of the length, digest or
  // signature checks refuses the file.
  EXPECT_TRUE(err.Message().starts_with("launching downloaded installer: verifying downloaded installer: "))
      << err.Message();
  // Verify deletes a file that fails, so the changed installer cannot be picked up by a later
  // attempt.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("ran")));
  EXPECT_TRUE(standins::launchrecord::Read(dir_.Join("records/installer.jsonl")).empty());
}

// What each state allows, and the states the settings force after every check.
TEST_F(CheckerTest, StatusTransitionsAndTheirRefusals) {
  Make();
  EXPECT_TRUE(base::Is(checker_->DownloadAndPrepareInstall(), ErrNoUpdate));
  // The first "upToDate" comes from registering the publisher in Make, the second from the refused
  // download.
  EXPECT_EQ(Published(), (std::vector<std::string>{"upToDate", "upToDate"})) << "published unchanged";
  EXPECT_TRUE(base::Is(checker_->Apply(ctx_), ErrCannotApply));
  // The report can arrive after the refused calls have returned, so it is waited for.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    std::lock_guard g(mu_);
    return reports_.size() == 1;
  }));

  // A failed fetch is the check's answer only: the stored state stays.
  ASSERT_EQ(checker_->Check(ctx_).UpdateStatus, st::kUpdateAvailable);
  // Without the file nginx has no appcast to serve, so the fetch fails. It is written again below
  // because the later checks need an offer.
  std::filesystem::remove(dir_.Join("www/win/main/amd64/appcast.json"));
  State failed = checker_->Check(ctx_);
  EXPECT_EQ(failed.UpdateStatus, st::kUpdateError);
  EXPECT_TRUE(failed.ErrorMessage.starts_with("failed to get appcast: ")) << failed.ErrorMessage;
  EXPECT_EQ(checker_->GetState().UpdateStatus, st::kUpdateAvailable);
  Appcast({"110"});

  {
    std::lock_guard g(mu_);
    settings_.DisableUpdate = {true, true};
  }
  (void)checker_->Check(ctx_);
  EXPECT_EQ(checker_->GetState().UpdateStatus, "adminSettingsLocked");
  EXPECT_TRUE(base::Is(checker_->DownloadAndPrepareInstall(), ErrAdminDisabled));
  // A reset applies the settings again, so it cannot be used to leave a state that they force.
  EXPECT_EQ(checker_->Reset().UpdateStatus, "adminSettingsLocked");
  {
    std::lock_guard g(mu_);
    settings_.DisableUpdate = {};
    settings_.InstallType = "msstore";
  }
  // Picks up the edited settings without a check in between: the admin lock is gone and the
  // install type now forces its own state.
  State reset = checker_->Reset();
  EXPECT_TRUE(reset.InAppUpdateDisabled);
  EXPECT_EQ(reset.UpdateStatus, "updateNotSupported");
  State answer = checker_->Check(ctx_);
  EXPECT_EQ(answer.UpdateStatus, st::kUpdateAvailable) << "the check's own answer shows the offer";
  EXPECT_EQ(checker_->GetState().UpdateStatus, "updateNotSupported");
  EXPECT_EQ(Published().back(), "updateNotSupported");
}

// An appcast host that takes the connection and never answers.
class SilentHost {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for the
  // URL. The URL stays empty if bind or listen fails, which the test asserts against.
  SilentHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(listener_, 4) == 0) {
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
  }
  ~SilentHost() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }
  const std::string& URL() const { return url_; }
  // True once a client has connected (within a minute).
  bool AwaitClient() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    // The connection is kept open until the destructor. Closing it would end the client's request
    // with an error, and the test needs a request that stays pending.
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

 private:
  int listener_ = -1, conn_ = -1;
  std::string url_;
};

// A sign-in change starts a background check; corehost's exit stops the checker while that
// check waits on an update host that never answers: the stop ends the request instead of
// waiting out its bound.
TEST_F(CheckerTest, TheStopEndsABackgroundCheckThatWaitsOnTheUpdateHost) {
  SilentHost silent;
  ASSERT_FALSE(silent.URL().empty());
  // Must precede Make, which builds the appcast getter from this host.
  appcastHost_ = silent.URL();
  Make();
  checker_->UpdateLoginInfo();
  ASSERT_TRUE(silent.AwaitClient()) << "the sign-in change started no check";
  // Stop runs on another thread so that the wait can be bounded. The future's destructor waits for
  // Stop to return, so the silent host outlives that call.
  auto stopped = std::async(std::launch::async, [&] { checker_->Stop(); });
  // Far under the check's own bound of two minutes.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Two changes on two threads: the older one reaches the publisher last, and is dropped, so
// the subscriber ends on the newest state.
TEST_F(CheckerTest, TheSubscriberEndsOnTheNewestStateWhenPublicationsCross) {
  std::promise<void> held, release;
  auto released = release.get_future().share();
  bool first = true;
  beforePublish_ = [&](const State& s) {
    // Blocks just the first publication of "updateAvailable". Other states return before the flag
    // is touched, so the "upToDate" published during Make does not use it up.
    if (s.UpdateStatus != st::kUpdateAvailable || !std::exchange(first, false)) return;
    held.set_value();
    // Bounded: a fault fails the test below instead of hanging it.
    (void)released.wait_for(std::chrono::seconds(60));
  };
  Make();
  // Check needs its own thread because it stays inside the hook until the release below.
  std::thread check([&] { (void)checker_->Check(ctx_); });
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The check's change is stored but not yet published; the download's changes follow it.
  ASSERT_FALSE(checker_->DownloadAndPrepareInstall());
  // Kept in a variable rather than asserted here: leaving the test before the join would destroy a
  // joinable thread and end the process.
  const bool prepared = testmain::WaitUntil([&] {
    std::lock_guard g(mu_);
    return !published_.empty() && published_.back() == st::kPrepareInstallComplete;
  });
  // Lets the older publication continue. Its sequence number is below the one already published,
  // so it is dropped; otherwise "updateAvailable" would become the last recorded state.
  release.set_value();
  check.join();
  ASSERT_TRUE(prepared) << checker_->GetState().String();
  EXPECT_EQ(checker_->GetState().UpdateStatus, st::kPrepareInstallComplete);
  std::lock_guard g(mu_);
  EXPECT_EQ(published_.back(), st::kPrepareInstallComplete);
}

}  // namespace
}  // namespace norvak::corehost::update
