// The policy as the privileged service stores it reaches the system proxy, which then refuses a
// registry outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version_testing.h"
#include "platform/env_testing.h"
#include "standins/wardhold/wardhold_testing.h"

namespace norvak::corehost::registryaccess {
namespace {

namespace fs = std::filesystem;

TEST(PrivilegedService, ItsPolicyFileMakesTheProxyRefuseOtherRegistries) {
  std::string tmpl = (fs::temp_directory_path() / "vetgate-wardhold-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  // Removed last, once the environment is back and the service has stopped, failed or not.
  struct removeAll {
    fs::path p;
    ~removeAll() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  platform::testing::ScopedEnv env;
  env.Set("DEVHOME", (root / "home").string());
  env.Set("APPDATA", (root / "home").string());
  // The service's pipe, not one in the machine's own pipe folder.
  env.Set("NORVAK_PIPE_DIR", (root / "pipes").string());
  paths::Init(paths::ModeHost);
  auto oldSwitch = version::testing::SetBuildSwitch("1");
  fs::create_directories(root / "home" / "ProgramData" / "NorvakDesktop");
  std::ofstream(root / "home" / "ProgramData" / "NorvakDesktop" / "registry.json") << R"({"allowedOrgs": ["org"]})";
  {
    wardhold::testing::Service service(NORVAK_WARDHOLD_PATH, (root / "service").string());
    fs::create_directories(root / "service");
    service.SetHost(R"({"policy": {"enabled": true, "allowed": [{"value": "registry.example"}]}})");
    ASSERT_TRUE(service.Start());

    auto d = NewDownloader(false, [] { return "token"; });
    d->privilegedClient = [&] { return windows::serviceclient::NewClientAt("registryaccessPKG", service.Endpoint()); };
    d->directDownload = [](const downloadRequest&) -> base::Result<Download> { return base::Errorf("not used"); };
    systemproxy::proxyManager proxy({[] { return systemproxy::ieproxy::ProxyConf{}; }, nullptr});
    std::mutex m;
    std::condition_variable cv;
    bool pushed = false;
    UpdaterOptions o;
    o.statePath = (root / "vetgate-state.json").string();
    o.restrictionEnabled = [] { return true; };
    o.tunnelryCIDR = [] { return "192.168.65.0/24"; };
    o.refreshVM = [](const base::Context&) { return base::Error{}; };
    o.setHTTPProxy = [&](const Download& p) {
      proxy.SetRAM(p).IgnoreError();
      std::lock_guard l(m);
      pushed = true;
      cv.notify_all();
    };
    Updater u(d, o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Task run("updater", [&, ctx = ctx] { u.Run(ctx).IgnoreError(); });
    u.LoginUpdated("user");
    {
      std::unique_lock l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return pushed; })) << "no policy reached the proxy";
    }
    cancel();
    run.Join();
    EXPECT_FALSE(proxy.applyRAMPolicy("registry.example"));
    EXPECT_FALSE(proxy.applyRAMPolicy("a.registry.example"));
    auto refused = proxy.applyRAMPolicy("other.example");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.Message().find("Access to other.example has been restricted by your administrators."),
              std::string::npos);
    auto routes = service.Routes();
    EXPECT_NE(std::find(routes.begin(), routes.end(), "/registryaccess/download"), routes.end());
  }
  updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
  version::testing::SetBuildSwitch(oldSwitch);
}

}  // namespace
}  // namespace norvak::corehost::registryaccess
