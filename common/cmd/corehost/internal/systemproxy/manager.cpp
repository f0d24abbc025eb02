#include "common/cmd/corehost/internal/systemproxy/manager.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/systemproxy/log.h"
#include "common/pkg/netutil/address.h"

namespace norvak::corehost::systemproxy {
namespace {

std::string urlOrNone(const std::optional<base::URL>& u) { return u ? redactedURL(*u) : "none"; }

// Go's strconv.ParseInt(s, 10, 64) acceptance: an optional sign and decimal digits.
std::optional<long long> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return s[0] == '-' ? -v : v;
}

base::Result<std::optional<base::URL>> parseOverride(const std::string& text, std::string_view which) {
  auto u = parseProxyURL(text);
  if (!u.ok()) return redactedError(base::Sprintf("parsing manual override %s proxy %s", which, text), u.error());
  return u;
}

}  // namespace

std::string clientName(client c) {
  switch (c) {
    case clientUndefined:
      return "undefined";
    case clientContainer:
      return "container";
    case clientHost:
      return "host";
    default:
      return "unknown";
  }
}

std::string proxy::String() const {
  if (perURL) return name + " " + pac;
  return base::Sprintf("%s http_proxy=%s https_proxy=%s tcp_proxy=%s noproxy=%s", name, urlOrNone(httpProxy),
                       urlOrNone(httpsProxy), urlOrNone(tcpProxy), base::Join(noProxy, ","));
}

std::string String(const std::shared_ptr<const proxy>& p) { return p ? p->String() : "disabled"; }

std::function<bool(int)> transparentPortFunc(std::string_view list) {
  auto ports = std::make_shared<std::set<long long>>();
  for (const std::string& raw : base::Split(list, ",")) {
    std::string item(base::TrimSpace(raw));
    if (item == "*") return [](int) { return true; };
    if (auto v = parseDecimal(item)) {
      ports->insert(*v);
    } else {
      Log().Warnf("invalid transparent port %s", item);
    }
  }
  return [ports](int port) { return ports->count(port) > 0; };
}

PerURLFunc getPerURLFromPACURL(const std::string& pacURL) {
  ieproxy::ProxyScriptConf conf{true, pacURL};
  return [conf](std::string_view target) { return conf.FindProxyForURL(target); };
}

proxyManager::proxyManager(Options options) : options_(std::move(options)) {
  isTransparentPort_ = [](int) { return false; };
}

std::shared_ptr<proxyManager> NewManager() {
  return std::make_shared<proxyManager>(proxyManager::Options{ieproxy::reloadConf, getPerURLFromPACURL});
}

std::shared_ptr<proxyManager> DefaultManager() {
  static auto* m = new std::shared_ptr<proxyManager>(NewManager());  // used by tasks past static destruction
  return *m;
}

base::Error proxyManager::Initialize(const Settings& settings) {
  if (auto err = SetSettings(settings)) return base::Errorf("configuring HTTP proxy with settings: %s", err);
  if (auto err = SetSystemProxies()) return base::Errorf("configuring HTTP proxy with system settings: %w", err);
  markAsReady();
  return {};
}

base::Error proxyManager::SetSettings(const Settings& s) {
  // Opening the credential store may run a helper program: not under the lock.
  std::shared_ptr<Helper> helper = GetHelper(s.CredentialHelper);
  std::function<bool(int)> transparent = transparentPortFunc(s.ContainersOverrideProxyTransparentPorts);
  std::lock_guard l(m_);
  lastSettings_ = s;
  netutil::AddressParser parser{s.NetworkType, s.TunnelryCIDR, s.OverrideProxyHTTP, s.OverrideProxyHTTPS};
  if (auto ip = parser.HTTPIP(); !ip.ok()) return ip.error();
  credentialHelper_ = std::move(helper);
  isTransparentPort_ = std::move(transparent);
  return reconfigure();
}

base::Error proxyManager::UpdateAndApplyProxyConfiguration() { return SetSettings(GetSettings()); }

base::Error proxyManager::SetSystemProxies() {
  ieproxy::ProxyConf conf = options_.reloadConf ? options_.reloadConf() : ieproxy::ProxyConf{};
  std::lock_guard l(m_);
  system_ = std::move(conf);
  return reconfigure();
}

base::Error proxyManager::reconfigure() {
  const Settings& s = lastSettings_;
  auto app = proxyFromSettings("app settings", s.ProxyHTTPMode, s.OverrideProxyHTTP, s.OverrideProxyHTTPS,
                               s.OverrideProxyTCP, s.OverrideProxyExclude, s.OverrideProxyPAC);
  if (!app.ok()) return app.error();
  auto containers = proxyFromSettings("container settings", s.ContainersProxyHTTPMode, s.ContainersOverrideProxyHTTP,
                                      s.ContainersOverrideProxyHTTPS, s.ContainersOverrideProxyTCP,
                                      s.ContainersOverrideProxyExclude, s.ContainersOverrideProxyPAC);
  if (!containers.ok()) return containers.error();
  if (*app) {
    app_ = *app;
  } else {
    // No proxy at all still names where that came from: every direct route's reason says it.
    auto none = std::make_shared<proxy>();
    none->name = s.ProxyHTTPMode == "system" ? "system" : "app settings";
    app_ = std::move(none);
  }
  Log().Infof("host will use proxy: %s", String(app_));
  containers_ = *containers ? *containers : app_;
  Log().Infof("Linux will use proxy: %s", String(containers_));
  return {};
}

std::shared_ptr<proxy> proxyManager::pacProxy(const std::string& name, const std::string& pac) {
  auto p = std::make_shared<proxy>();
  p->name = name;
  p->pac = pac;
  p->perURL = options_.getPerURLFromPACURL ? options_.getPerURLFromPACURL(pac)
                                            : PerURLFunc([](std::string_view) -> base::Result<std::string> {
                                                return std::string();
                                              });
  return p;
}

base::Result<std::shared_ptr<const proxy>> proxyManager::proxyFromSettings(
    const std::string& label, const std::string& mode, const std::string& http, const std::string& https,
    const std::string& tcp, const std::string& exclude, const std::string& pac) {
  if (mode == "manual") {
    if (!pac.empty()) {
      Log().Infof("SetSettings: using a proxy PAC file: %s", redacted(pac));
      return std::shared_ptr<const proxy>(pacProxy(label, pac));
    }
    auto p = std::make_shared<proxy>();
    p->name = label;
    auto h = parseOverride(http, "http");
    if (!h.ok()) return h.error();
    auto hs = parseOverride(https, "https");
    if (!hs.ok()) return hs.error();
    auto t = parseOverride(tcp, "tcp");
    if (!t.ok()) return t.error();
    p->httpProxy = std::move(*h);
    p->httpsProxy = std::move(*hs);
    p->tcpProxy = std::move(*t);
    if (!exclude.empty()) p->noProxy = base::Split(exclude, ",");
    return std::shared_ptr<const proxy>(p);
  }
  if (mode == "system") return proxyFromSystem();
  if (mode == "disabled") {
    auto p = std::make_shared<proxy>();
    p->name = "disabled";
    return std::shared_ptr<const proxy>(p);
  }
  return std::shared_ptr<const proxy>();
}

base::Result<std::shared_ptr<const proxy>> proxyManager::proxyFromSystem() {
  const ieproxy::ProxyConf& sys = system_;
  if (!sys.Static.Active && !sys.Automatic.Active) return std::shared_ptr<const proxy>();
  if (sys.Automatic.Active && !sys.Automatic.PreConfiguredURL.empty()) {
    return std::shared_ptr<const proxy>(pacProxy("automatic system", sys.Automatic.PreConfiguredURL));
  }
  auto p = std::make_shared<proxy>();
  p->name = "static system";
  auto entry = [&](const std::string& key) {
    auto it = sys.Static.Protocols.find(key);
    if (it == sys.Static.Protocols.end()) it = sys.Static.Protocols.find("");
    return it == sys.Static.Protocols.end() ? std::string() : it->second;
  };
  struct which {
    std::string key;
    const char* validating;
    const char* parsing;
    std::optional<base::URL>* out;
  };
  for (const which& w : {which{"http", "validating system HTTP proxy %s", "parsing system static http proxy %s",
                               &p->httpProxy},
                         which{"https", "validating system HTTPS proxy %s", "parsing system static httpsproxy %s",
                               &p->httpsProxy}}) {
    std::string text = entry(w.key);
    if (text.empty()) continue;
    if (auto err = netutil::ValidateProxyAddress(text, true)) {
      return redactedError(base::Sprintf(w.validating, text), err);
    }
    auto u = parseProxyURL(text);
    if (!u.ok()) return redactedError(base::Sprintf(w.parsing, text), u.error());
    *w.out = std::move(*u);
  }
  if (!sys.Static.NoProxy.empty()) p->noProxy = base::Split(sys.Static.NoProxy, ",");
  return std::shared_ptr<const proxy>(p);
}

void proxyManager::waitUntilReady() {
  std::unique_lock l(m_);
  c_.wait(l, [&] { return ready_; });
}

void proxyManager::markAsReady() {
  {
    std::lock_guard l(m_);
    ready_ = true;
  }
  c_.notify_all();
}

base::Result<route> proxyManager::routeRequest(client from, std::string_view scheme, std::string_view xHost,
                                               std::string_view host, int port) {
  waitUntilReady();
  if (xHost == kVMInternalHost || host == "ipc") return route{false, true, true, std::nullopt, "with direct connection to VM"};
  // The configurations are immutable: take the one in force and decide without the lock, so
  // a slow PAC script or credential store stalls only this decision.
  std::shared_ptr<const proxy> p;
  std::shared_ptr<Helper> helper;
  {
    std::lock_guard l(m_);
    p = from == clientContainer ? containers_ : app_;
    helper = credentialHelper_;
  }
  const std::string K = clientName(from);
  if (!p) return route{false, true, false, std::nullopt, "via direct connection"};
  const std::string& N = p->name;
  if (p->perURL) {
    std::string target = base::Sprintf("%s://%s", scheme == "tcp" ? std::string_view("http") : scheme,
                                       joinHostPort(host, std::to_string(port)));
    // A lookup that failed tells nothing of the way: a direct connection would pass by the
    // proxy the script requires.
    base::Result<std::string> answer = p->perURL(target);
    if (!answer.ok()) return redactedError("proxy auto-configuration for " + target, answer.error());
    // An entry that does not parse is skipped for the next, as a browser skips it; only an
    // answer that names no usable proxy at all is refused.
    std::optional<base::URL> u;
    base::Error unusable;
    for (const std::string& entry : base::Split(*answer, ";")) {
      if (entry.empty()) continue;
      auto parsed = parseProxyURL(entry);
      if (!parsed.ok()) {
        Log().Warnf("skipping the proxy auto-configuration entry %s for %s: %v", redacted(entry), target,
                    redacted(parsed.error().Message()));
        if (!unusable) unusable = redactedError("parsing per-URL proxy URL " + entry, parsed.error());
        continue;
      }
      if (!*parsed) continue;
      u = *parsed;
      break;
    }
    if (!u && unusable) return unusable;
    if (u) {
      std::string h = u->Host;
      if (h == kRejectMarkerHost || h.starts_with(std::string(kRejectMarkerHost) + ":")) {
        return route{true, false, false, std::nullopt, "your administrator has blocked connections to " + target};
      }
      std::string why = "request from " + K + " routed via " + N + " PAC file proxy " + redactedURL(*u);
      return route{false, false, false, insertURLCredentials(u, helper.get()), why};
    }
  }
  if (hostPortMatchesNoProxy(host, p->noProxy)) {
    return route{false, true, false, std::nullopt, K + " via direct connection because matches " + N + " exclude"};
  }
  auto via = [&](const std::optional<base::URL>& u, std::string_view kind) -> route {
    if (!u) return route{false, true, false, std::nullopt,
                         K + " via direct connection because " + N + " has no " + std::string(kind) + " proxy"};
    auto withCreds = insertURLCredentials(u, helper.get());
    return route{false, false, false, withCreds,
                 K + " connecting via " + N + " " + std::string(kind) + " proxy " + redactedURL(*withCreds)};
  };
  if (scheme == "http") return via(p->httpProxy, "HTTP");
  if (scheme == "https") return via(p->httpsProxy, "HTTPS");
  if (scheme == "tcp") return via(p->tcpProxy, "TCP");
  return route{false, true, false, std::nullopt,
               K + " via direct connection because protocol " + std::string(scheme) + " has no support for proxying "};
}

base::Error proxyManager::SetRAM(const ::norvak::registryaccesstypes::Download& policy) {
  std::lock_guard l(m_);
  ram_ = policy;
  return {};
}

base::Error proxyManager::applyRAMPolicy(std::string_view host) {
  std::lock_guard l(m_);
  if (!ram_.Enabled || ram_.Access.IsInPolicy(host)) return {};
  return base::Errorf(
      "Access to %s has been restricted by your administrators. To access this registry, ask your administrators to "
      "add it to your organization's allowed registries.",
      host);
}

bool proxyManager::KerberosNTLMAuthEnabled() {
  std::lock_guard l(m_);
  return lastSettings_.ProxyEnableKerberosNTLM;
}

bool proxyManager::isTransparentPort(int port) {
  std::function<bool(int)> f;
  {
    std::lock_guard l(m_);
    f = isTransparentPort_;
  }
  return f(port);
}

bool proxyManager::containersHaveProxyFor(std::string_view scheme) {
  std::lock_guard l(m_);
  if (!containers_) return false;
  if (containers_->perURL) return true;
  if (scheme == "https") return containers_->httpsProxy.has_value();
  if (scheme == "tcp") return containers_->tcpProxy.has_value();
  return containers_->httpProxy.has_value();
}

Settings proxyManager::lastSettings() {
  std::lock_guard l(m_);
  return lastSettings_;
}

std::string proxyManager::URLForNorvakCom() {
  auto r = routeRequest(clientHost, "https", "", kNorvakComHost, 443);
  if (!r.ok() || !r->Upstream) return "";
  return r->Upstream->String();
}

}  // namespace norvak::corehost::systemproxy
