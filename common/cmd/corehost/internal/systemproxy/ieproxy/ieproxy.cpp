#include "common/cmd/corehost/internal/systemproxy/ieproxy/ieproxy.h"

#include <mutex>

#include "base/strings.h"
#include "platform/registry.h"

namespace norvak::corehost::systemproxy::ieproxy {
namespace {

constexpr std::string_view kPolicyKey = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::string_view kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct state {
  std::mutex m;
  ProxyConf conf;
  WinHTTPReaders readers;
  PACResolver resolver;
};
state& S() {
  static state* s = new state;  // read by tasks that may outlive static destruction
  return *s;
}

// "http=a:1;https=b:2;c:3": keyed parts set their protocol, a bare part the all-protocols entry.
void fillProtocols(std::string_view text, bool trim, std::map<std::string, std::string>* out) {
  for (const std::string& raw : base::Split(text, ";")) {
    std::string part = trim ? std::string(base::TrimSpace(raw)) : raw;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      (*out)[""] = part;
    } else {
      (*out)[part.substr(0, eq)] = part.substr(eq + 1);
    }
  }
}

std::string semicolonsToCommas(std::string s) {
  for (char& c : s) {
    if (c == ';') c = ',';
  }
  return s;
}

ProxyConf readRegedit() {
  uint64_t perUser = 1;
  if (auto k = platform::OpenKey(platform::RegistryRoot::LocalMachine, kPolicyKey); k.ok()) {
    if (auto v = k->GetIntegerValue("ProxySettingsPerUser"); v.ok()) perUser = *v;
  }
  auto root = perUser == 0 ? platform::RegistryRoot::LocalMachine : platform::RegistryRoot::CurrentUser;
  std::string server, override_, autoConfig;
  uint64_t enable = 0;
  auto key = platform::OpenKey(root, kSettingsKey);
  if (key.ok()) {
    // A value that is missing counts as empty; any other failure ends the reading there.
    auto text = [&](std::string_view name, std::string* out) {
      auto v = key->GetStringValue(name);
      if (v.ok()) *out = *v;
      return v.ok() || base::Is(v.error(), platform::ErrRegistryNotExist);
    };
    if (text("ProxyServer", &server) && text("ProxyOverride", &override_)) {
      auto v = key->GetIntegerValue("ProxyEnable");
      if (v.ok()) enable = *v;
      if (v.ok() || base::Is(v.error(), platform::ErrRegistryNotExist)) (void)text("AutoConfigURL", &autoConfig);
    }
  }
  return parseRegedit(server, override_, enable, autoConfig);
}

ProxyConf writeConf() {
  WinHTTPReaders readers;
  {
    std::lock_guard l(S().m);
    readers = S().readers;
  }
  IEProxyConfig ie;
  if (!readers.currentUser || !readers.currentUser(&ie)) ie = {};
  if (ie.Proxy.empty() && !ie.AutoDetect && readers.defaultConfig) {
    std::string proxy, bypass;
    if (readers.defaultConfig(&proxy, &bypass)) {
      ie.Proxy = proxy;
      ie.ProxyBypass = bypass;
    }
  }
  if (ie.Proxy.empty() && !ie.AutoDetect) return readRegedit();
  ProxyConf conf;
  conf.Static.Active = !ie.Proxy.empty();
  conf.Automatic.Active = !ie.AutoConfigURL.empty() || ie.AutoDetect;
  if (conf.Static.Active) {
    fillProtocols(ie.Proxy, true, &conf.Static.Protocols);
    if (!ie.ProxyBypass.empty()) conf.Static.NoProxy = semicolonsToCommas(ie.ProxyBypass);
  }
  if (conf.Automatic.Active) conf.Automatic.PreConfiguredURL = ie.AutoConfigURL;
  return conf;
}

}  // namespace

void SetWinHTTPReaders(WinHTTPReaders readers) {
  std::lock_guard l(S().m);
  S().readers = std::move(readers);
}

void SetPACResolver(PACResolver resolver) {
  std::lock_guard l(S().m);
  S().resolver = std::move(resolver);
}

base::Result<std::string> getProxyForURL(std::string_view pacURL, std::string_view target) {
  PACResolver resolver;
  {
    std::lock_guard l(S().m);
    resolver = S().resolver;
  }
  if (!resolver) return base::Error::New("no proxy auto-configuration resolver");
  return resolver(pacURL, target);
}

base::Result<std::string> ProxyScriptConf::FindProxyForURL(std::string_view target) const {
  if (!Active) return std::string();
  return getProxyForURL(PreConfiguredURL, target);
}

ProxyConf parseRegedit(std::string_view proxyServer, std::string_view proxyOverride, uint64_t proxyEnable,
                       std::string_view autoConfigURL) {
  ProxyConf conf;
  fillProtocols(proxyServer, false, &conf.Static.Protocols);
  conf.Static.Active = proxyEnable != 0;
  conf.Static.NoProxy = semicolonsToCommas(std::string(proxyOverride));
  conf.Automatic.Active = !autoConfigURL.empty();
  conf.Automatic.PreConfiguredURL = std::string(autoConfigURL);
  return conf;
}

ProxyConf reloadConf() {
  ProxyConf conf = writeConf();
  std::lock_guard l(S().m);
  S().conf = conf;
  return conf;
}

ProxyConf GetConf() {
  std::lock_guard l(S().m);
  return S().conf;
}

}  // namespace norvak::corehost::systemproxy::ieproxy
