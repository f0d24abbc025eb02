// The Windows user's proxy configuration (Internet Options, WinHTTP's default and the
// registry's Internet Settings) and the per-URL answer of a proxy auto-configuration script.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::corehost::systemproxy::ieproxy {

struct StaticProxyConf {
  bool Active = false;
  // Protocol ("http", "https", …; empty for all) → proxy address.
  std::map<std::string, std::string> Protocols;
  std::string NoProxy;
};

struct ProxyScriptConf {
  bool Active = false;
  std::string PreConfiguredURL;

  // The proxies the script names for the target, in its order, joined with ";"; empty for a
  // direct connection or an inactive configuration. A failed lookup is an error: it tells
  // nothing of the way, and a direct connection would pass by the proxy the script requires.
  base::Result<std::string> FindProxyForURL(std::string_view target) const;
};

struct ProxyConf {
  StaticProxyConf Static;
  ProxyScriptConf Automatic;
};

// What the user's Internet Options give (WinHttpGetIEProxyConfigForCurrentUser) and what
// WinHTTP's own default is (WinHttpGetDefaultProxyConfiguration). A reader that cannot be
// used answers false.
struct IEProxyConfig {
  bool AutoDetect = false;
  std::string AutoConfigURL;
  std::string Proxy;
  std::string ProxyBypass;
};
struct WinHTTPReaders {
  std::function<bool(IEProxyConfig*)> currentUser;
  std::function<bool(std::string* proxy, std::string* bypass)> defaultConfig;
};
// The readers the process uses; by default neither is available here, so the registry's
// Internet Settings decide.
void SetWinHTTPReaders(WinHTTPReaders readers);

// Resolves a target URL with the PAC script at an address: the proxies the script names,
// as URLs joined with ";". Bounded by its own time limit.
using PACResolver = std::function<base::Result<std::string>(std::string_view pacURL, std::string_view target)>;
void SetPACResolver(PACResolver resolver);
base::Result<std::string> getProxyForURL(std::string_view pacURL, std::string_view target);

// Reads the configuration anew and makes it the current one. Never fails: what cannot be
// read counts as not configured.
ProxyConf reloadConf();
// The current configuration (all inactive until first read).
ProxyConf GetConf();

// The registry fallback's reading of its four values.
ProxyConf parseRegedit(std::string_view proxyServer, std::string_view proxyOverride, uint64_t proxyEnable,
                       std::string_view autoConfigURL);

}  // namespace norvak::corehost::systemproxy::ieproxy
