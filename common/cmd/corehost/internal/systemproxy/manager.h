// The proxy manager: corehost's one decision point for outbound traffic. It keeps the proxy
// settings, builds the host and container configurations from them (and from the Windows
// configuration in "system" mode) and answers, for each request or connection, whether it
// goes directly, through which upstream proxy, or is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/systemproxy/ieproxy/ieproxy.h"
#include "common/cmd/corehost/internal/systemproxy/proxyurl.h"
#include "common/cmd/corehost/internal/systemproxy/source.h"
#include "platform/netconn/conn.h"
#include "common/pkg/registryaccesstypes/registryaccesstypes.h"

namespace norvak::corehost::systemproxy {

class Server;

// Who sent the traffic: it selects the configuration.
using client = int;
inline constexpr client clientUndefined = 0;
inline constexpr client clientContainer = 1;
inline constexpr client clientHost = 2;
std::string clientName(client c);

// The name the VM's own services are asked for by; traffic for it goes to the VM.
inline constexpr std::string_view kVMInternalHost = "vm.norvak.internal";
// A PAC answer naming this host refuses the connection.
inline constexpr std::string_view kRejectMarkerHost = "reject.proxy.norvak.internal";
inline constexpr std::string_view kNorvakComHost = "www.norvak.com";

// A per-URL lookup bound to one PAC script: target URL → the proxy URLs the script names, in
// its order, joined with ";" (empty for direct); a failed lookup is an error.
using PerURLFunc = std::function<base::Result<std::string>(std::string_view target)>;

// One proxy configuration; immutable once built, shared by reference.
struct proxy {
  std::string name;
  std::optional<base::URL> httpProxy;
  std::optional<base::URL> httpsProxy;
  std::optional<base::URL> tcpProxy;
  std::vector<std::string> noProxy;
  std::string pac;
  PerURLFunc perURL;

  std::string String() const;
};
// "disabled" for an absent configuration.
std::string String(const std::shared_ptr<const proxy>& p);

struct route {
  bool Reject = false;
  bool Origin = false;
  bool VM = false;
  std::optional<base::URL> Upstream;
  std::string Why;
};

// The transparent-port predicate of a "80,443" or "*" list.
std::function<bool(int)> transparentPortFunc(std::string_view list);

class proxyManager : public Manager {
 public:
  // `reloadConf` reads the Windows configuration; `getPerURLFromPACURL` binds a PAC address
  // to a lookup.
  struct Options {
    std::function<ieproxy::ProxyConf()> reloadConf;
    std::function<PerURLFunc(const std::string& pacURL)> getPerURLFromPACURL;
  };
  explicit proxyManager(Options options);

  base::Error Initialize(const Settings& settings) override;
  base::Error SetSettings(const Settings& settings) override;
  base::Error UpdateAndApplyProxyConfiguration();
  base::Error SetSystemProxies();
  base::Result<route> routeRequest(client from, std::string_view scheme, std::string_view xHost,
                                   std::string_view host, int port);
  bool KerberosNTLMAuthEnabled();
  // The organisation's registry allow-list, replaced whole by its updater; restricted requests
  // to hosts it does not allow are refused.
  base::Error SetRAM(const ::norvak::registryaccesstypes::Download& policy);
  base::Error applyRAMPolicy(std::string_view host);
  std::string URLForNorvakCom();
  bool isTransparentPort(int port);
  // Whether the container configuration has a proxy for "http", "https" or "tcp", or a PAC script.
  bool containersHaveProxyFor(std::string_view scheme);
  Settings lastSettings();

  void waitUntilReady();
  void markAsReady();

  // The loopback proxy for programs on the host: "http://127.0.0.1:PORT".
  base::Result<std::string> StartLocalhostHTTPProxy();
  base::Error StopLocalhostHTTPProxy();
  // Serves the loopback proxy with `server` whenever it is started, until ctx ends.
  base::Error ServeLocalhost(const base::Context& ctx, Server& server);
  // The same from the event loop: returns at once, and holds no thread.
  void StartServingLocalhost(const base::Context& ctx, Server& server);
  // The proxy offered to the Windows containers engine on a loopback port, restricted, while
  // that engine is in use: started anew (or only stopped) after each settings change. A start
  // that fails turns it off in the settings (port -1).
  base::Error StartWindowsNorvakdProxy();
  // The running one's address, empty when none runs.
  std::string WindowsNorvakdProxyAddr();

 private:
  base::Error reconfigure();
  base::Result<std::shared_ptr<const proxy>> proxyFromSettings(const std::string& label, const std::string& mode,
                                                               const std::string& http, const std::string& https,
                                                               const std::string& tcp, const std::string& exclude,
                                                               const std::string& pac);
  base::Result<std::shared_ptr<const proxy>> proxyFromSystem();
  std::shared_ptr<proxy> pacProxy(const std::string& name, const std::string& pac);
  // Under m_; `chosenPort` is set when the system chose the port, to store it in the settings.
  base::Error startWindowsNorvakdProxy(const Settings& s, std::optional<int>* chosenPort);
  void stopWindowsNorvakdProxy();

  std::mutex m_;
  std::condition_variable c_;
  bool ready_ = false;
  std::shared_ptr<const proxy> app_;
  std::shared_ptr<const proxy> containers_;
  std::shared_ptr<Helper> credentialHelper_;
  ::norvak::registryaccesstypes::Download ram_;
  Settings lastSettings_;
  ieproxy::ProxyConf system_;
  std::function<bool(int)> isTransparentPort_;
  Options options_;
  int actualLocalhostPort_ = 0;
  std::shared_ptr<netconn::Listener> localhostListener_;
  // Under m_: serves a started loopback listener.
  void serveLocalhostLocked();
  // Set once the loopback proxy is served.
  std::optional<base::Context> localhostCtx_;
  Server* localhostServer_ = nullptr;
  struct winDProxy;
  std::shared_ptr<winDProxy> winD_;
};

// The lookup of the current Windows PAC configuration, when it is active and its script is
// at `pacURL`; an empty answer otherwise.
PerURLFunc getPerURLFromPACURL(const std::string& pacURL);

// A manager reading the Windows configuration through `ieproxy`.
std::shared_ptr<proxyManager> NewManager();
// The process's one manager, made at the first call.
std::shared_ptr<proxyManager> DefaultManager();

}  // namespace norvak::corehost::systemproxy
