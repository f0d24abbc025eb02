#include "common/cmd/corehost/internal/features/remote.h"

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "standins/flags/flags.h"

namespace norvak::corehost::features {
namespace {

constexpr const char* kToken = "watcher-test-token-1";

// The watcher over a manager and the flag stand-in, with settings a test changes.
class RemoteWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standins::flags::Server::Start(kToken);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    service_ = std::move(*s);
    auto pool = std::make_shared<httpclient::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(service_->CACertPEM()));
    transport_ = std::make_shared<httpclient::Transport>();
    transport_->TLSClientConfig = std::make_shared<httpclient::TLSConfig>();
    transport_->TLSClientConfig->RootCAs = pool;
    url_ = service_->URL() + standins::flags::Server::kPath;
    manager_ = std::make_unique<Manager>(dir_.Join("features-overrides.json"), [this] { return Settings().AllowExperimentalFeatures; });
  }

  features::settings Settings() {
    std::lock_guard g(mu_);
    return settings_;
  }
  void Change(std::function<void(features::settings&)> edit) {
    features::settings now;
    {
      std::lock_guard g(mu_);
      edit(settings_);
      now = settings_;
    }
    (void)changes_->TrySend(now);
  }

  RemoteWatcherDeps Deps() {
    RemoteWatcherDeps d;
    d.clientFactory = [this](bool) -> base::Result<std::shared_ptr<featureClient>> {
      return std::shared_ptr<featureClient>(
          std::make_shared<remoteClient>(std::make_shared<unleash::Client>(transport_, kToken, url_, dir_.path())));
    };
    d.getUserID = [] { return std::string("uid-1"); };
    d.getSettings = [this] { return Settings(); };
    d.settingsChanges = changes_;
    d.appVersion = [] { return base::Result<std::string>(std::string("4.40.0")); };
    return d;
  }

  std::unique_ptr<standins::flags::Server> service_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::string url_;
  platform::testing::TempDir dir_;
  std::mutex mu_;
  features::settings settings_{.AllowExperimentalFeatures = true};
  std::shared_ptr<base::Channel<features::settings>> changes_ = std::make_shared<base::Channel<features::settings>>(1);
  std::unique_ptr<Manager> manager_;
  base::Context ctx_;
};

TEST_F(RemoteWatcher, TheRemoteTogglesBecomeTheUnleashFeaturesValues) {
  service_->SetToggles({{"IdleBalloon", true, "balloon-b"},
                        {"DesktopTerminal", true, ""},
                        {"Cadenza", true, ""},  // an internal feature: ignored
                        {"NoSuchFeature", true, ""}});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto watch = manager_->StartRemoteFeatureWatcher(ctx, false, Deps());
  cancel();
  auto idle = manager_->GetFeature(ctx_, "IdleBalloon");
  EXPECT_TRUE(idle.Enabled);
  EXPECT_EQ(idle.Variant, "balloon-b");
  EXPECT_EQ(idle.ValueSource, "remote");
  EXPECT_EQ(manager_->GetFeature(ctx_, "DesktopTerminal").Variant, "");
  EXPECT_FALSE(manager_->IsEnabled(ctx_, "Cadenza"));
  // A default-on feature the answer does not name is switched off remotely.
  auto sidebar = manager_->GetFeature(ctx_, "SidebarLayout");
  EXPECT_FALSE(sidebar.Enabled);
  EXPECT_EQ(sidebar.ValueSource, "remote");
  {
    std::lock_guard g(mu_);
    settings_.AllowExperimentalFeatures = false;
  }
  sidebar = manager_->GetFeature(ctx_, "SidebarLayout");
  EXPECT_TRUE(sidebar.Enabled);
  EXPECT_EQ(sidebar.ValueSource, "settings");
}

TEST_F(RemoteWatcher, StartUpUsesTheCacheWithoutARequestAndTheWatcherFetchesAfter) {
  std::ofstream(dir_.Join("unleash-v2-norvak-desktop.json"))
      << R"({"IdleBalloon":{"name":"IdleBalloon","enabled":true,"variant":{"name":"disabled"}}})";
  service_->SetToggles({{"IdleBalloon", false, ""}});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto watch = manager_->StartRemoteFeatureWatcher(ctx, false, Deps());
  EXPECT_TRUE(manager_->IsEnabled(ctx_, "IdleBalloon"));
  EXPECT_EQ(service_->Fetches().size(), 0u);
  base::ChannelWatch task = watch(ctx);
  ASSERT_TRUE(testmain::WaitUntil([&] { return service_->Fetches().size() == 1; }, std::chrono::seconds(30)))
      << "the watch's first pass is remote first";
  ASSERT_TRUE(testmain::WaitUntil([&] { return !manager_->IsEnabled(ctx_, "IdleBalloon"); }, std::chrono::seconds(30)));
  // Between passes the watch waits as a registration, not on a thread.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"remote features"}).empty(); },
                                  std::chrono::seconds(10)))
      << base::Join(testmain::ThreadsNamed({"remote features"}), ", ");

  // Signing in (another email and organisations) fetches again at once, for that user.
  service_->SetToggles({{"IdleBalloon", true, ""}});
  Change([](features::settings& s) {
    s.UserEmail = "rowan@example.com";
    s.Organisations = {"a", "b"};
  });
  ASSERT_TRUE(testmain::WaitUntil([&] { return service_->Fetches().size() == 2; }, std::chrono::seconds(30)));
  EXPECT_NE(service_->Fetches()[1].Body.find(R"("email":"rowan@example.com","organizations":"[a][b]")"),
            std::string::npos)
      << service_->Fetches()[1].Body;
  ASSERT_TRUE(testmain::WaitUntil([&] { return manager_->IsEnabled(ctx_, "IdleBalloon"); }, std::chrono::seconds(30)));

  // An error answer changes nothing: the values stay those of the last good answer.
  service_->FailNext(500, 1, "{}");
  Change([](features::settings& s) { s.AllowExperimentalFeatures = true; });
  ASSERT_TRUE(testmain::WaitUntil([&] { return service_->Fetches().size() == 3; }, std::chrono::seconds(30)));
  EXPECT_TRUE(manager_->IsEnabled(ctx_, "IdleBalloon"));
  cancel();
  task.Join();
}

// Each period brings another pass; a context ended between passes ends the watch at once.
TEST_F(RemoteWatcher, EachPeriodFetchesAgainUntilTheContextEnds) {
  auto deps = Deps();
  deps.period = std::chrono::milliseconds(20);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto watch = manager_->StartRemoteFeatureWatcher(ctx, false, deps);
  base::ChannelWatch task = watch(ctx);
  EXPECT_TRUE(testmain::WaitUntil([&] { return service_->Fetches().size() >= 4; }, std::chrono::seconds(30)))
      << service_->Fetches().size() << " fetches";
  cancel();
  task.Join();
  const size_t fetched = service_->Fetches().size();
  // The worker that ran the last pass takes its idle name once it is back in the pool.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"remote features"}).empty(); },
                                  std::chrono::seconds(10)));
  EXPECT_EQ(service_->Fetches().size(), fetched);
}

// A server that takes the connection and never says a word: the start-up sync gives up after
// its deadline, and every feature keeps its default.
TEST_F(RemoteWatcher, AStalledServiceCostsTheStartOnlyItsDeadline) {
  auto listener = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  url_ = "https://" + (*listener)->Address() + standins::flags::Server::kPath;
  auto deps = Deps();
  deps.initialSyncDeadline = std::chrono::milliseconds(200);
  manager_->StartRemoteFeatureWatcher(ctx_, false, deps);
  EXPECT_TRUE(manager_->IsEnabled(ctx_, "SidebarLayout"));
  EXPECT_EQ(manager_->GetFeature(ctx_, "IdleBalloon").ValueSource, "default");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("unleash-v2-norvak-desktop.json")));
}

TEST_F(RemoteWatcher, AFailingClientFactoryIsRetriedUntilTheContextEnds) {
  auto deps = Deps();
  int calls = 0;
  deps.clientFactory = [&](bool) -> base::Result<std::shared_ptr<featureClient>> {
    ++calls;
    return base::Error::New("no client");
  };
  deps.firstClientRetry = std::chrono::milliseconds(1);
  deps.initialSyncDeadline = std::chrono::milliseconds(300);
  remoteFeatureWatcher w(*manager_, false, deps);
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto err = w.loadRemoteFeatures(ctx, true);
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_GE(calls, 2);
}

// In the watch, a client that cannot be made is tried again after a pause that doubles, as a
// timer: no thread waits for the next try, and the context's end ends the watch at once.
TEST_F(RemoteWatcher, TheWatchTriesAFailingClientFactoryAgainWithoutAThreadWaiting) {
  auto deps = Deps();
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  deps.clientFactory = [&, made = deps.clientFactory](bool stage) -> base::Result<std::shared_ptr<featureClient>> {
    if (!fail) return made(stage);
    ++calls;
    return base::Error::New("no client");
  };
  deps.firstClientRetry = std::chrono::milliseconds(50);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto watch = manager_->StartRemoteFeatureWatcher(ctx, false, deps);
  const size_t fetched = service_->Fetches().size();  // by the start-up sync
  fail = true;
  base::ChannelWatch task = watch(ctx);
  // Tries at 0, 50, 150 and 350 ms: the fourth comes only through the doubled pauses.
  ASSERT_TRUE(testmain::WaitUntil([&] { return calls.load() >= 4; }, std::chrono::seconds(30))) << calls.load();
  // Then the next is 400 ms away: no thread waits for it.
  EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"remote features"}).empty(); },
                                  std::chrono::seconds(10)))
      << base::Join(testmain::ThreadsNamed({"remote features"}), ", ");
  cancel();
  task.Join();
  EXPECT_EQ(service_->Fetches().size(), fetched);
}

}  // namespace
}  // namespace norvak::corehost::features
