#include "common/cmd/corehost/internal/systemproxy/systemproxieswatcher/systemproxieswatcher.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/systemproxy/sysevents/sysevents.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::corehost::systemproxy::systemproxieswatcher {
namespace {

// The Windows proxy the user sets while the backend runs is what the next request uses.
TEST(SystemProxiesWatcher, AChangeOfTheInternetSettingsIsReadAgain) {
  platform::testing::ScopedFolders folders;
  using platform::RegistryRoot;
  ASSERT_TRUE(platform::CreateKey(RegistryRoot::CurrentUser, sysevents::kInternetSettingsKey).ok());
  auto m = std::make_shared<proxyManager>(proxyManager::Options{ieproxy::reloadConf, getPerURLFromPACURL});
  Settings s;
  s.TunnelryCIDR = "192.168.65.0/24";
  s.ProxyHTTPMode = "system";
  ASSERT_FALSE(m->Initialize(s));
  auto route = [&] { return m->routeRequest(clientHost, "http", "", "example.com", 80); };
  ASSERT_TRUE(route().ok());
  EXPECT_TRUE(route()->Origin);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task watching("watcher", [&, ctx = ctx] { watcher(m, std::chrono::milliseconds(10)).Start(ctx); });
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, sysevents::kInternetSettingsKey, "ProxyServer",
                                        "http=corp:3128;https=corp:3129"));
  ASSERT_FALSE(platform::SetIntegerValue(RegistryRoot::CurrentUser, sysevents::kInternetSettingsKey, "ProxyEnable", 1));
  EXPECT_TRUE(testmain::WaitUntil([&] {
    auto r = route();
    return r.ok() && r->Upstream && r->Upstream->String() == "http://corp:3128";
  })) << route()->Why;
  EXPECT_EQ(route()->Why, "host connecting via static system HTTP proxy http://corp:3128");
  cancel();
  watching.Join();
}

}  // namespace
}  // namespace norvak::corehost::systemproxy::systemproxieswatcher
