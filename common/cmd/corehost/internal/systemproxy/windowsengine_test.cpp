#include <gtest/gtest.h>

#include <mutex>

#include "base/process.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/conn.h"

namespace norvak::corehost::systemproxy {
namespace {

// The settings as the process's source holds them, changed through its updater.
struct settingsStore {
  settingsStore() {
    SetSettingsSource(
        [this] {
          std::lock_guard l(m);
          return s;
        },
        [this](const std::function<void(Settings*)>& edit) {
          std::lock_guard l(m);
          edit(&s);
        });
  }
  Settings get() {
    std::lock_guard l(m);
    return s;
  }
  void set(const std::function<void(Settings*)>& edit) {
    std::lock_guard l(m);
    edit(&s);
  }
  std::mutex m;
  Settings s;
};

std::string curlThrough(const std::string& proxy, const std::string& url) {
  base::Command cmd("curl", {"-sS", "--max-time", "30", "--noproxy", "", "-x", "http://" + proxy, url});
  std::string out, err;
  cmd.Stdout = base::Stdio::Capture(&out);
  cmd.Stderr = base::Stdio::Capture(&err);
  cmd.Run().IgnoreError();
  return out + err;
}

TEST(WindowsEngineProxy, RunsOnAChosenPortWhileTheEngineIsInUse) {
  settingsStore store;
  store.set([](Settings* s) {
    s->TunnelryCIDR = "192.168.65.0/24";
    s->ProxyHTTPMode = "disabled";
    s->ContainersProxyHTTPMode = "disabled";
  });
  auto m = DefaultManager();
  ASSERT_FALSE(m->SetSettings(store.get()));
  m->markAsReady();
  auto origin = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    return httpclient::httptest::Reply{200, {}, "origin saw " + r.Target};
  });
  ASSERT_TRUE(origin.ok());

  // Without Windows containers nothing listens.
  ASSERT_FALSE(m->StartWindowsNorvakdProxy());
  EXPECT_EQ(m->WindowsNorvakdProxyAddr(), "");

  // Port 0: the system chooses, and the choice is kept in the settings.
  store.set([](Settings* s) { s->UseWindowsContainers = true; });
  ASSERT_FALSE(m->StartWindowsNorvakdProxy());
  const std::string addr = m->WindowsNorvakdProxyAddr();
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(std::to_string(store.get().OverrideWindowsNorvakdPort), addr.substr(addr.rfind(':') + 1));
  EXPECT_EQ(curlThrough(addr, (*origin)->URL() + "/x"), "origin saw /x");

  // A start again (settings applied) keeps the stored port; the old listener is gone first.
  ASSERT_FALSE(m->StartWindowsNorvakdProxy());
  EXPECT_EQ(m->WindowsNorvakdProxyAddr(), addr);
  EXPECT_EQ(curlThrough(addr, (*origin)->URL() + "/y"), "origin saw /y");

  // A port that is taken fails the start and turns the proxy off in the settings.
  auto taken = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string takenAddr = (*taken)->Address();
  store.set([&](Settings* s) { s->OverrideWindowsNorvakdPort = std::stoi(takenAddr.substr(takenAddr.rfind(':') + 1)); });
  EXPECT_TRUE(m->StartWindowsNorvakdProxy());
  EXPECT_EQ(store.get().OverrideWindowsNorvakdPort, -1);
  EXPECT_EQ(m->WindowsNorvakdProxyAddr(), "");
  auto gone = platform::DialTCP(base::Context::Background(), addr);
  EXPECT_FALSE(gone.ok()) << "the previous proxy still listens on " << addr;

  // Port -1 stays off until the user sets a port again.
  ASSERT_FALSE(m->StartWindowsNorvakdProxy());
  EXPECT_EQ(m->WindowsNorvakdProxyAddr(), "");
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
