/*
 * Checks how the system-proxy package's settings source is installed and how changes reach the
 * manager. The tests write through a loader shared with the typed settings, and a recording
 * manager notes what it receives. That manager can hold the follower inside a call, which makes
 * the collapsing of several changes repeatable.
 */
#include "common/cmd/corehost/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/panic.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/pkg/logger/logger_testing.h"

namespace norvak::corehost::httpclient {
namespace {

// Records what it is given; the first SetSettings waits until released.
class recordingManager : public systemproxy::Manager {
 public:
  base::Error Initialize(const systemproxy::Settings& s) override {
    std::lock_guard l(m);
    initialized.push_back(s.OverrideProxyHTTP);
    return initErr;
  }
  base::Error SetSettings(const systemproxy::Settings& s) override {
    std::unique_lock l(m);
    applied.push_back(s.OverrideProxyHTTP);
    cv.notify_all();
    // Waiting gives up the mutex, so tests can look at `applied` meanwhile. `released` is not set
    // back, so later calls pass straight through.
    cv.wait(l, [&] { return released; });
    return setErr;
  }
  void waitApplied(size_t n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return applied.size() >= n; });
  }
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
  // Returns a copy taken under the lock, because the follower may still be appending.
  std::vector<std::string> appliedNow() {
    std::lock_guard l(m);
    return applied;
  }

  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  base::Error initErr, setErr;
  std::vector<std::string> initialized, applied;
};

class HttpClientLink : public ::testing::Test {
 protected:
  void setProxy(const std::string& address) {
    ASSERT_FALSE(loader->Update({{"OverrideProxyHTTP", address}}, "test"));
  }
  // Declared before the factory, whose initializer uses it.
  std::shared_ptr<app::contentLoader> loader = std::make_shared<app::contentLoader>();
  std::shared_ptr<component::Factory> factory = component::NewFactory(loader);
  std::shared_ptr<recordingManager> manager = std::make_shared<recordingManager>();
};

TEST_F(HttpClientLink, ReadingBeforeASourceIsInstalledStopsTheProcess) {
  // The source is global to the process, so one left by an earlier test has to be cleared.
  systemproxy::SetSettingsSource(nullptr, nullptr);
  try {
    (void)systemproxy::GetSettings();
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("no settings provider available"), std::string::npos) << p.what();
  }
}

TEST_F(HttpClientLink, BeforeTheAssemblyTheSourceReadsTheLoader) {
  setProxy("http://early:3128");
  UseSettingsLoader(loader);
  EXPECT_EQ(systemproxy::GetSettings().OverrideProxyHTTP, "http://early:3128");
  EXPECT_EQ(systemproxy::GetSettings().ProxyHTTPMode, "system");
  // UseSettingsLoader installs no way to write, so an update panics.
  EXPECT_THROW(systemproxy::UpdateSettings([](systemproxy::Settings*) {}), base::Panic);
}

TEST_F(HttpClientLink, TheSourceReadsAndWritesTheTypedSettings) {
  auto link = NewBackendHttpClient(factory, manager);
  setProxy("http://proxy-a:3128");
  EXPECT_EQ(systemproxy::GetSettings().OverrideProxyHTTP, "http://proxy-a:3128");
  systemproxy::UpdateSettings([](systemproxy::Settings* s) { s->OverrideProxyHTTPS = "http://proxy-b:3128"; });
  ASSERT_FALSE(loader->updates.empty());
  // Only the edited field is written, not the whole record.
  EXPECT_EQ(loader->updates.back().size(), 1u);
  EXPECT_EQ(systemproxy::GetSettings().OverrideProxyHTTPS, "http://proxy-b:3128");
}

TEST_F(HttpClientLink, InitializeReturnsTheMachinerysError) {
  // Released in advance, since the follower calls SetSettings too and would otherwise stay held
  // there.
  manager->release();
  manager->initErr = base::Error::New("bad PAC address");
  auto link = NewBackendHttpClient(factory, manager);
  setProxy("http://first:3128");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err = link->Initialize(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad PAC address");
  EXPECT_EQ(manager->initialized, std::vector<std::string>{"http://first:3128"});
  cancel();
}

TEST_F(HttpClientLink, ChangesDuringAnApplicationCollapseIntoTheNewest) {
  auto& captured = logger::testing::CapturedLog::Get();
  (void)captured.Take();
  manager->setErr = base::Error::New("refused");
  auto link = NewBackendHttpClient(factory, manager);
  setProxy("http://start:1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_FALSE(link->Initialize(ctx));
  // The follower takes the settings it starts with and is held inside the manager.
  manager->waitApplied(1);
  // All three arrive while the first application is held, so only the last is applied after the
  // release.
  for (const char* address : {"http://one:1", "http://two:2", "http://three:3"}) setProxy(address);
  manager->release();
  manager->waitApplied(2);
  // One more change lets the test see that nothing else was queued before it.
  setProxy("http://four:4");
  manager->waitApplied(3);
  EXPECT_EQ(manager->appliedNow(), (std::vector<std::string>{"http://start:1", "http://three:3", "http://four:4"}));
  cancel();
  // Destroying the client stops the follower before its log lines are counted.
  link.reset();
  EXPECT_EQ(captured.Matching("httpclient settings changed").size(), 3u);
  // Three warnings for three applications show that a refusal does not end the following.
  EXPECT_EQ(captured.Matching("setting system proxy settings: refused").size(), 3u);
}

}  // namespace
}  // namespace norvak::corehost::httpclient
