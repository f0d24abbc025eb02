// The backend component that puts the engine API proxy on the host: one proxy per target
// engine (the Linux engine in the VM, the Windows-containers engine), served on the engine
// pipes and, when asked, on loopback TCP port 2375. Proxies are rebuilt on Restart while the
// pipes stay open.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy_settings.h"
#include "common/cmd/corehost/internal/apiproxy/listeners.h"
#include "cli/context/store/store.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/proxy/proxycontrol/proxycontrol.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/proxy/usage.h"

namespace norvak::corehost::apiproxy {

// The engine pipes, in the order they are opened.
inline constexpr const char* kPipeEngine = "norvak_engine";
inline constexpr const char* kPipeDesktopEngine = "norvakDesktopEngine";
inline constexpr const char* kPipeLinuxEngine = "norvakDesktopLinuxEngine";
inline constexpr const char* kPipeWindowsEngine = "norvakDesktopWindowsEngine";
inline constexpr const char* kPipeProxyControl = "norvakWindowsAPIProxyControl";
inline constexpr const char* kPipeWindowsEngineBackend = "norvak_engine_windows";
// Where the guest half of the proxy listens inside the VM.
inline constexpr const char* kGuestProxySocket = "/run/guest-services/norvak.proxy.sock";

// What the component uses of its neighbours. Parts left empty take their plain form.
struct Dependencies {
  // The component's settings, read afresh whenever the proxies are made. Required.
  std::function<apiProxySettings()> GetAPIProxySettings;
  // The request rewriting settings of the routers; empty: all zero.
  proxy::GetSettingsFunc GetSettings;
  // Dials the Linux engine; empty: NewLinuxDialer's, else the guest half of the proxy through
  // the socket forwarder.
  std::shared_ptr<proxy::Dialer> LinuxDialer;
  // Makes the Linux engine's dialer for the settings a new Linux proxy reads (its network type
  // decides the way to the VM).
  std::function<base::Result<std::shared_ptr<proxy::Dialer>>(const apiProxySettings&)> NewLinuxDialer;
  // Rewrite the binds and mounts of the Linux engine's creates, in order; they keep no state of
  // their own (settings are read at each call), so every proxy built shares them.
  std::vector<std::shared_ptr<proxy::MountRewriter>> LinuxMountRewriters;
  // Approve and share the volumes of starting Linux containers; the sharers are made afresh
  // with each Linux proxy (empty: none).
  std::vector<std::shared_ptr<proxy::VolumeApprover>> LinuxVolumeApprovers;
  std::function<std::vector<std::shared_ptr<proxy::VolumeSharer>>()> NewVolumeSharers;
  // Checks that the host ports a starting Linux container will publish are free; empty: not
  // checked.
  std::shared_ptr<::norvak::ports::Approver> PortApprover;
  // What the host publishes, for the container answers; empty: they show the VM's ports.
  std::shared_ptr<proxy::ExposedPortLister> ExposedPortLister;
  // Dials the Windows-containers engine; empty: its own pipe.
  std::shared_ptr<proxy::Dialer> WindowsDialer;
  // Follows the published lock state; empty: no proxy control server.
  std::shared_ptr<backend::Client> BackendClient;
  // Told of the engine calls the served routers count and of every container they create (the
  // backend's usage routes); empty: nothing is counted.
  std::shared_ptr<proxy::UsageListener> Usage;
  // Told of the engine API's state ("starting", "running", "stopping", "stopped") and its text.
  std::function<void(const std::string& state, const std::string& text)> PublishState;
  // The loopback addresses of the TCP endpoint, in order.
  std::vector<std::string> TCPAddresses = {"127.0.0.1:2375", "[::1]:2375"};
  // The pipe of the proxy control server.
  std::string ControlPipe = kPipeProxyControl;
  // The resource saver: told of every Linux engine call, and its front (given the router
  // without these hooks) wrapped around the Linux router; empty: neither.
  std::shared_ptr<proxy::OnAPICall> IdleCalls;
  std::shared_ptr<proxy::OnTimedActivity> IdleActivity;
  std::function<proxy::Middleware(proxy::Handler engine)> IdleFront;
  // The command-line contexts: the current one's name, the cloud service a named context
  // belongs to ("" for none) and its engine endpoint. Empty: the proxies always reach the local
  // engine.
  std::function<base::Result<std::string>()> CurrentContext;
  std::function<base::Result<std::string>(std::string_view name)> CloudTypeByName;
  std::function<base::Result<std::string>(std::string_view name)> ContextEngineHost;
  // Whether a feature flag is on; empty: none is.
  std::function<bool(std::string_view feature)> FeatureEnabled;
};

// The command-line contexts as the context follower waits for them: the current one's name and
// the list, returned once either differs from what it was given.
struct ContextList {
  std::string current;
  std::vector<cli::context::store::Metadata> contexts;
};
using ContextListWaiter = std::function<base::Result<ContextList>(
    const base::Context& ctx, const std::string& current, const std::vector<cli::context::store::Metadata>& list)>;

// Opens the four engine pipes in order; on a failure closes those already open.
base::Result<Listeners> OpenEnginePipes(const base::Context& ctx);

class Server {
 public:
  explicit Server(Dependencies deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the first proxies.
  base::Error Initialize(const base::Context& ctx);
  // Serves until ctx ends (no error) or a serving cycle fails. Needs a default listener.
  base::Error Serve(const base::Context& ctx, const Listeners& listeners);
  // Serves as Serve does from the event loop, holding no thread, and returns at once; finish
  // hears the result once serving has ended. The server and the listeners live until then.
  void Start(const base::Context& ctx, const Listeners& listeners, std::function<void(base::Error)> finish);
  // Closes the current proxies so that Serve builds new ones; the pipes stay open.
  void Restart();
  // Restarts the proxies when their settings, the path controller's settings or (with a cloud
  // feature on) the current command-line context change, until ctx ends (no error) or the
  // context waiter fails. waitContexts empty: contexts are not followed.
  base::Error Run(const base::Context& ctx, ContextListWaiter waitContexts);
  // Told by the settings views' change callbacks; a change while Run does not run is dropped.
  void SettingsChanged();
  void PathControllerSettingsChanged();
  // Told when the engine's state changes: the Linux proxy's kept connections into the VM are
  // closed, since one may lead to a VM that is gone and never says so.
  void EngineStateChanged();
  // At process exit: closes the engine pipes (Windows, Linux, then the default ones).
  void Shutdown();

  const std::shared_ptr<proxy::lock::Handler>& ProxyLock() const { return proxyLock_; }

 private:
  struct apiproxy;
  struct serving;
  void beginCycle(const std::shared_ptr<serving>& st);
  // With m_ held: the current proxies accept from the listeners until the cycle ends.
  void serveLocked(const Listeners& listeners, const base::CancelFunc& cycle_cancel);
  void cycleEnded(const std::shared_ptr<serving>& st);
  void endServing(const std::shared_ptr<serving>& st, base::Error err);
  base::Error recreateProxies(const base::Context& ctx);
  base::Error newProxies(const base::Context& ctx);
  base::Result<std::shared_ptr<apiproxy>> newLinuxProxy(const base::Context& ctx);
  std::shared_ptr<apiproxy> newWindowsProxy(const base::Context& ctx);
  base::Result<std::shared_ptr<apiproxy>> newCloudProxy(const base::Context& ctx, const std::string& name);
  std::shared_ptr<apiproxy> served(const base::Context& ctx, proxy::RouterConfig cfg);
  base::Error followContexts(const base::Context& ctx, const ContextListWaiter& wait);
  void signalRestart();
  void closeLocked();
  void pushNorvakAPIState(const std::string& state, const std::string& text);
  base::Error readiness(const base::Context& ctx, const std::string& address);

  Dependencies deps_;
  std::shared_ptr<proxy::lock::Handler> proxyLock_;
  std::mutex m_;
  std::shared_ptr<apiproxy> defaultProxy_, linux_, windows_;
  // The engine pipes being served, which Shutdown closes.
  Listeners pipes_;
  // Ends the serving cycle when the proxies close.
  base::CancelFunc endCycle_;
  // Run's restart signal (one slot: a pending restart absorbs more); empty while Run is not
  // running. Under restartM_.
  std::mutex restartM_;
  std::shared_ptr<base::Channel<bool>> restart_;
};

}  // namespace norvak::corehost::apiproxy
