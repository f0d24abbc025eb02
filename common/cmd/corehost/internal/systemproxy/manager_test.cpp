#include "common/cmd/corehost/internal/systemproxy/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace norvak::corehost::systemproxy {
namespace {

using std::chrono::seconds;

Settings baseSettings() {
  Settings s;
  s.TunnelryCIDR = "192.168.65.0/24";
  s.ProxyHTTPMode = "system";
  s.ContainersOverrideProxyTransparentPorts = "80,443";
  return s;
}

// A manager over a Windows configuration and PAC answers given by the test. A PAC answer is
// looked up by target; a missing one is a failed lookup (an evaluator that timed out or died).
struct fixture {
  ieproxy::ProxyConf system;
  std::map<std::string, std::string> pacAnswers;
  std::shared_ptr<proxyManager> m = std::make_shared<proxyManager>(proxyManager::Options{
      [this] { return system; },
      [this](const std::string& pac) -> PerURLFunc {
        return [this, pac](std::string_view target) -> base::Result<std::string> {
          auto it = pacAnswers.find(pac + " " + std::string(target));
          if (it == pacAnswers.end()) return base::Errorf("timeout waiting to get proxy status for %s", target);
          return it->second;
        };
      }});
};

TEST(ProxyManager, RoutingTable) {
  struct Case {
    std::string name;
    Settings settings;
    ieproxy::ProxyConf system;
    client from;
    std::string scheme, xHost, host;
    int port;
    bool reject, origin, vm;
    std::string upstream, why;
  };
  Settings manual = baseSettings();
  manual.ProxyHTTPMode = "manual";
  manual.OverrideProxyHTTP = "http://hp:3128";
  manual.OverrideProxyHTTPS = "hsp:3129";
  manual.OverrideProxyTCP = "socks5://tp:1080";
  manual.OverrideProxyExclude = "corp.example,10.0.0.0/8, spaced.example";
  Settings pac = baseSettings();
  pac.ProxyHTTPMode = "manual";
  pac.OverrideProxyPAC = "http://wpad/proxy.pac";
  pac.OverrideProxyHTTP = "http://ignored:1";
  pac.OverrideProxyExclude = "excluded.example";
  Settings containersDisabled = manual;
  containersDisabled.ContainersProxyHTTPMode = "disabled";
  Settings system = baseSettings();
  ieproxy::ProxyConf none;
  ieproxy::ProxyConf staticSys;
  staticSys.Static = {true, {{"", "all:8080"}, {"https", "s:8443"}}, "local.example"};
  ieproxy::ProxyConf autoSys;
  autoSys.Automatic = {true, "http://wpad/auto.pac"};
  ieproxy::ProxyConf detectOnly;
  detectOnly.Automatic = {true, ""};
  detectOnly.Static = {true, {{"http", "st:80"}}, ""};
  Settings unknownMode = baseSettings();
  unknownMode.ProxyHTTPMode = "";

  const std::vector<Case> cases = {
      {"vm by X-host", manual, none, clientHost, "http", "vm.norvak.internal", "x", 80, false, true, true, "",
       "with direct connection to VM"},
      {"vm by ipc", manual, none, clientContainer, "http", "", "ipc", 80, false, true, true, "",
       "with direct connection to VM"},
      {"manual http", manual, none, clientHost, "http", "", "a.example", 80, false, false, false, "http://hp:3128",
       "host connecting via app settings HTTP proxy http://hp:3128"},
      {"manual https", manual, none, clientHost, "https", "", "a.example", 443, false, false, false,
       "http://hsp:3129", "host connecting via app settings HTTPS proxy http://hsp:3129"},
      {"CONNECT to 80 uses the https proxy", manual, none, clientHost, "https", "", "a.example", 80, false, false,
       false, "http://hsp:3129", "host connecting via app settings HTTPS proxy http://hsp:3129"},
      {"manual tcp", manual, none, clientHost, "tcp", "", "a.example", 22, false, false, false, "socks5://tp:1080",
       "host connecting via app settings TCP proxy socks5://tp:1080"},
      {"other scheme", manual, none, clientHost, "ftp", "", "a.example", 21, false, true, false, "",
       "host via direct connection because protocol ftp has no support for proxying "},
      {"excluded subdomain", manual, none, clientHost, "http", "", "www.corp.example", 80, false, true, false, "",
       "host via direct connection because matches app settings exclude"},
      {"excluded CIDR", manual, none, clientHost, "https", "", "10.2.3.4", 443, false, true, false, "",
       "host via direct connection because matches app settings exclude"},
      {"untrimmed entry matches nothing", manual, none, clientHost, "http", "", "spaced.example", 80, false, false,
       false, "http://hp:3128", "host connecting via app settings HTTP proxy http://hp:3128"},
      {"containers follow the host", manual, none, clientContainer, "http", "", "a.example", 80, false, false,
       false, "http://hp:3128", "container connecting via app settings HTTP proxy http://hp:3128"},
      {"containers disabled", containersDisabled, none, clientContainer, "http", "", "a.example", 80, false, true,
       false, "", "container via direct connection because disabled has no HTTP proxy"},
      {"host still proxied", containersDisabled, none, clientHost, "http", "", "a.example", 80, false, false, false,
       "http://hp:3128", "host connecting via app settings HTTP proxy http://hp:3128"},
      {"unknown kind uses the host", manual, none, 7, "http", "", "a.example", 80, false, false, false,
       "http://hp:3128", "unknown connecting via app settings HTTP proxy http://hp:3128"},
      {"pac answer", pac, none, clientHost, "https", "", "a.example", 443, false, false, false, "http://pp:8080",
       "request from host routed via app settings PAC file proxy http://pp:8080"},
      {"pac tcp target is http", pac, none, clientContainer, "tcp", "", "a.example", 22, false, false, false,
       "http://pp:8080", "request from container routed via app settings PAC file proxy http://pp:8080"},
      {"pac reject marker with port", pac, none, clientHost, "http", "", "blocked.example", 80, true, false, false,
       "", "your administrator has blocked connections to http://blocked.example:80"},
      {"pac direct goes direct, exclusions ignored", pac, none, clientHost, "http", "", "excluded.example", 80,
       false, true, false, "", "host via direct connection because app settings has no HTTP proxy"},
      {"pac entry that does not parse is skipped for the next", pac, none, clientHost, "http", "", "b.example", 80,
       false, false, false, "http://second:2",
       "request from host routed via app settings PAC file proxy http://second:2"},
      {"pac ipv6 target", pac, none, clientHost, "http", "", "::1", 80, false, false, false, "http://v6:1",
       "request from host routed via app settings PAC file proxy http://v6:1"},
      {"system without anything", system, none, clientHost, "http", "", "a.example", 80, false, true, false, "",
       "host via direct connection because system has no HTTP proxy"},
      {"system static all protocols", system, staticSys, clientHost, "http", "", "a.example", 80, false, false,
       false, "http://all:8080", "host connecting via static system HTTP proxy http://all:8080"},
      {"system static https entry", system, staticSys, clientHost, "https", "", "a.example", 443, false, false,
       false, "http://s:8443", "host connecting via static system HTTPS proxy http://s:8443"},
      {"system static exclusion", system, staticSys, clientHost, "https", "", "local.example", 443, false, true,
       false, "", "host via direct connection because matches static system exclude"},
      {"system static has no tcp", system, staticSys, clientHost, "tcp", "", "a.example", 22, false, true, false,
       "", "host via direct connection because static system has no TCP proxy"},
      {"system automatic", system, autoSys, clientHost, "https", "", "a.example", 443, false, false, false,
       "http://ap:3128", "request from host routed via automatic system PAC file proxy http://ap:3128"},
      {"detection only is not resolved", system, detectOnly, clientHost, "http", "", "a.example", 80, false, false,
       false, "http://st:80", "host connecting via static system HTTP proxy http://st:80"},
      {"no configuration", unknownMode, none, clientHost, "http", "", "a.example", 80, false, true, false, "",
       "host via direct connection because app settings has no HTTP proxy"},
  };
  for (const Case& c : cases) {
    fixture f;
    f.system = c.system;
    f.pacAnswers = {{"http://wpad/proxy.pac https://a.example:443", "pp:8080"},
                    {"http://wpad/proxy.pac http://a.example:22", "pp:8080"},
                    {"http://wpad/proxy.pac http://blocked.example:80", "reject.proxy.norvak.internal:1"},
                    {"http://wpad/proxy.pac http://[::1]:80", "v6:1"},
                    {"http://wpad/auto.pac https://a.example:443", "ap:3128"},
                    {"http://wpad/proxy.pac http://excluded.example:80", ""},
                    {"http://wpad/proxy.pac http://b.example:80", "http://first:port;http://second:2;http://third:3"}};
    ASSERT_FALSE(f.m->Initialize(c.settings)) << c.name;
    auto r = f.m->routeRequest(c.from, c.scheme, c.xHost, c.host, c.port);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Reject, c.reject) << c.name;
    EXPECT_EQ(r->Origin, c.origin) << c.name;
    EXPECT_EQ(r->VM, c.vm) << c.name;
    EXPECT_EQ(r->Upstream ? r->Upstream->String() : "", c.upstream) << c.name;
    EXPECT_EQ(r->Why, c.why) << c.name;
  }
}

// A lookup that failed, or an answer with no proxy that parses, refuses the request: going
// direct would pass by the proxy the script requires.
TEST(ProxyManager, FailedAndUnparsablePACAnswersAreErrors) {
  fixture f;
  Settings s = baseSettings();
  s.ProxyHTTPMode = "manual";
  s.OverrideProxyPAC = "http://wpad/p.pac";
  f.pacAnswers = {{"http://wpad/p.pac http://a:80", "http://u:pw@[bad;http://v:pw@also:bad"}};
  ASSERT_FALSE(f.m->Initialize(s));
  auto r = f.m->routeRequest(clientHost, "http", "", "a", 80);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("parsing per-URL proxy URL ")) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("pw"), std::string::npos) << r.error().Message();

  for (client from : {clientHost, clientContainer}) {
    auto failed = f.m->routeRequest(from, "https", "", "unanswered.example", 443);
    ASSERT_FALSE(failed.ok()) << failed->Why;
    EXPECT_EQ(failed.error().Message(),
              "proxy auto-configuration for https://unanswered.example:443: timeout waiting to get proxy status for "
              "https://unanswered.example:443");
  }
}

TEST(ProxyManager, StoredCredentialsAreInsertedAndRedactedInTheReason) {
  struct store : Helper {
    base::Result<Credentials> Get(const std::string& key) override {
      if (key != "http://hp:3128") return base::Error::New("not found");
      return Credentials{key, "alice", "s3cret"};
    }
    base::Error Add(const Credentials&) override { return {}; }
  };
  auto st = std::make_shared<store>();
  SetHelperFactory([st](const std::string&) { return st; });
  fixture f;
  Settings s = baseSettings();
  s.ProxyHTTPMode = "manual";
  s.OverrideProxyHTTP = "hp:3128";
  ASSERT_FALSE(f.m->Initialize(s));
  auto r = f.m->routeRequest(clientHost, "http", "", "a", 80);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Upstream->String(), "http://alice:s3cret@hp:3128");
  EXPECT_EQ(r->Why, "host connecting via app settings HTTP proxy http://USERINFO@hp:3128");
  SetHelperFactory(nullptr);
}

TEST(ProxyManager, AFailedSettingsChangeKeepsThePreviousConfigurations) {
  fixture f;
  Settings good = baseSettings();
  good.ProxyHTTPMode = "manual";
  good.OverrideProxyHTTP = "http://hp:3128";
  ASSERT_FALSE(f.m->Initialize(good));
  Settings bad = good;
  bad.OverrideProxyHTTP = "http://other:1";
  bad.OverrideProxyHTTPS = "http://user:hunter2@[::1";
  auto err = f.m->SetSettings(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("parsing manual override https proxy ")) << err.Message();
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
  EXPECT_EQ(f.m->lastSettings().OverrideProxyHTTP, "http://other:1");
  auto r = f.m->routeRequest(clientHost, "http", "", "a", 80);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Upstream->String(), "http://hp:3128");

  Settings badCIDR = good;
  badCIDR.TunnelryCIDR = "not a range";
  EXPECT_TRUE(f.m->SetSettings(badCIDR));
  f.system.Static = {true, {{"http", "http://user:hunter2@[::1"}}, ""};
  ASSERT_FALSE(f.m->SetSettings(baseSettings()));  // the stored Windows configuration is reused
  err = f.m->SetSystemProxies();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("parsing system static http proxy") ||
              err.Message().starts_with("validating system HTTP proxy"))
      << err.Message();
}

TEST(ProxyManager, TextForms) {
  proxy empty;
  empty.name = "app settings";
  EXPECT_EQ(empty.String(), "app settings http_proxy=none https_proxy=none tcp_proxy=none noproxy=");
  EXPECT_EQ(String(nullptr), "disabled");
  proxy full;
  full.name = "static system";
  full.httpProxy = *base::ParseURL("http://u:p@h:1");
  full.noProxy = {"a", "b"};
  EXPECT_EQ(full.String(), "static system http_proxy=http://USERINFO@h:1 https_proxy=none tcp_proxy=none noproxy=a,b");
  proxy pac;
  pac.name = "automatic system";
  pac.pac = "http://wpad/x.pac";
  pac.perURL = [](std::string_view) -> base::Result<std::string> { return std::string(); };
  EXPECT_EQ(pac.String(), "automatic system http://wpad/x.pac");
}

TEST(ProxyManager, TransparentPorts) {
  struct Case {
    std::string list;
    std::vector<int> yes, no;
  };
  for (const Case& c : std::vector<Case>{{"80,443", {80, 443}, {8080}},
                                         {" 80 , x, ,+8080", {80, 8080}, {443}},
                                         {"22,*,bad", {1, 65535}, {}},
                                         {"", {}, {80}}}) {
    auto f = transparentPortFunc(c.list);
    for (int p : c.yes) EXPECT_TRUE(f(p)) << c.list << " " << p;
    for (int p : c.no) EXPECT_FALSE(f(p)) << c.list << " " << p;
  }
}

TEST(ProxyManager, DecisionsWaitForTheFirstConfiguration) {
  fixture f;
  auto decided = std::async(std::launch::async, [&] { return f.m->routeRequest(clientHost, "http", "", "a", 80); });
  EXPECT_EQ(decided.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Settings bad = baseSettings();
  bad.TunnelryCIDR = "x";
  EXPECT_TRUE(f.m->Initialize(bad));  // a failed start leaves the gate closed
  EXPECT_EQ(decided.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_FALSE(f.m->Initialize(baseSettings()));
  ASSERT_EQ(decided.wait_for(seconds(30)), std::future_status::ready) << "the decision never ran";
  EXPECT_TRUE(decided.get()->Origin);
}

// One PAC lookup that hangs must not hold the manager: other decisions and settings changes
// go on while it waits.
TEST(ProxyManager, ASlowPACLookupStallsNoOtherDecision) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  auto m = std::make_shared<proxyManager>(proxyManager::Options{
      [] { return ieproxy::ProxyConf{}; },
      [&](const std::string&) -> PerURLFunc {
        return [&, released](std::string_view target) {
          if (target == "http://slow:80") {
            entered = true;
            released.wait();
          }
          return std::string();
        };
      }});
  Settings s = baseSettings();
  s.ProxyHTTPMode = "manual";
  s.OverrideProxyPAC = "http://wpad/p.pac";
  s.ContainersProxyHTTPMode = "disabled";
  ASSERT_FALSE(m->Initialize(s));
  auto slow = std::async(std::launch::async, [&] { return m->routeRequest(clientHost, "http", "", "slow", 80); });
  while (!entered) std::this_thread::yield();
  auto other = std::async(std::launch::async, [&] {
    auto r = m->routeRequest(clientContainer, "http", "", "fast", 80);
    auto again = m->routeRequest(clientHost, "http", "", "fast", 80);
    return r.ok() && again.ok() && !m->SetSettings(s);
  });
  bool done = other.wait_for(seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(done) << "a decision waited for another one's PAC lookup";
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(slow.get().ok());
}

}  // namespace
}  // namespace norvak::corehost::systemproxy
