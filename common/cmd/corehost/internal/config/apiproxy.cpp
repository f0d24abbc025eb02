#include "common/cmd/corehost/internal/config/apiproxy.h"

#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/features/manager.h"

#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"
#include "common/cmd/corehost/internal/config/settings_views.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/pkg/grpcfuse/platform/platform.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/pkg/proxy/answers.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/proxy/proxy_settings.h"
#include "common/pkg/proxy/windowsmounts/windowsmounts.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/volumesharer/volumesharer.h"

namespace norvak::corehost::config {
namespace {

class apiProxyServer : public APIProxyServer {
 public:
  explicit apiProxyServer(std::shared_ptr<apiproxy::Server> s) : s_(std::move(s)) {}
  base::Error Initialize(const base::Context& ctx) override { return s_->Initialize(ctx); }
  void Shutdown() override { s_->Shutdown(); }

 private:
  std::shared_ptr<apiproxy::Server> s_;
};

// Tells the proxy of each change of the engine's state: a stop, a start, a failure.
class engineStateListener : public events::EventListener {
 public:
  explicit engineStateListener(std::weak_ptr<apiproxy::Server> s) : s_(std::move(s)) {}
  base::Error HandleEvent(events::Event ev) override {
    if (ev.Norvak.empty() || ev.Mode == "windows") return {};
    if (auto s = s_.lock()) s->EngineStateChanged();
    return {};
  }

 private:
  std::weak_ptr<apiproxy::Server> s_;
};

// Hands the backend's events to the file server task.
class fileserverListener : public events::EventListener {
 public:
  explicit fileserverListener(std::shared_ptr<fileservertask::FileserverService> s) : s_(std::move(s)) {}
  base::Error HandleEvent(events::Event ev) override { return s_->HandleEvent(ev); }

 private:
  std::shared_ptr<fileservertask::FileserverService> s_;
};

}  // namespace

std::shared_ptr<fileservertask::FileserverService> NewFileserverService(
    const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
    const std::shared_ptr<events::Dispatcher>& dispatcher) {
  auto view = component::NewSettings<pathcontroller::Settings>(factory);
  auto paths = std::make_shared<pathcontroller::DesktopPathController>(
      std::vector<std::string>{}, [view]() -> base::Result<pathcontroller::Settings> { return view->Get(); },
      [](std::string_view p) { return grpcfuse::platform::CanonicalizePath(p); });
  fileservertask::Addresses addrs{{"socketforward:filesystem", "vsock:4099"},
                                  "npipe:" + services::HostPipe("norvakFilesystemEvent"),
                                  "npipe:" + services::HostPipe("norvakVolume")};
  auto s = std::make_shared<fileservertask::FileserverService>(ctx, fileservertask::NewStart(addrs, paths));
  dispatcher->Subscribe(std::make_shared<fileserverListener>(s));
  return s;
}

namespace {

// The Linux engine through the guest half of the proxy in the VM: with the user-space network,
// its TCP port 2375 on the VM's services address; otherwise its socket, through the socket
// forwarder, where a dial waits while the forwarder is not connected, for as long as the
// request may.
class linuxDialer : public proxy::Dialer {
 public:
  linuxDialer(std::shared_ptr<usernet::Network> network, std::string services)
      : network_(std::move(network)), services_(std::move(services)) {}
  base::Result<std::unique_ptr<proxy::ConnWriteCloser>> Dial(const base::Context& ctx) override {
    if (!services_.empty()) return network_->DialContextTCP(ctx, services_ + ":2375");
    return ::norvak::socketforward::DialRemote(ctx, apiproxy::kGuestProxySocket);
  }
  std::string TargetEngine() const override { return "Linux"; }

 private:
  std::shared_ptr<usernet::Network> network_;
  std::string services_;  // empty: through the socket forwarder
};

// The backend's usage routes, called in-process over the backend pipe as any client would.
class backendUsage : public proxy::UsageListener {
 public:
  explicit backendUsage(std::shared_ptr<backend::Client> c) : c_(std::move(c)) {}
  base::Error IncreaseUsageCount(const base::Context& ctx, const backend::analytics::Usage& u) override {
    return c_->IncreaseUsageCount(ctx, u);
  }
  base::Error UpdateImageUsage(const base::Context& ctx, const backend::analytics::ImageUsage& u) override {
    return c_->UpdateImageUsage(ctx, u);
  }

 private:
  std::shared_ptr<backend::Client> c_;
};

// What the host publishes, for the answers that show a container's ports as the client asked.
class exposedPortLister : public proxy::ExposedPortLister {
 public:
  explicit exposedPortLister(std::shared_ptr<tunnelry::Implementation> m) : m_(std::move(m)) {}
  base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context& ctx) override {
    return m_->ListExposed(ctx);
  }

 private:
  std::shared_ptr<tunnelry::Implementation> m_;
};

}  // namespace

apiProxyParts newAPIProxy(const std::shared_ptr<component::Factory>& factory,
                          std::shared_ptr<::norvak::ports::Approver> portApprover,
                          std::shared_ptr<tunnelry::Implementation> portsManager,
                          std::shared_ptr<usernet::Network> network,
                          std::shared_ptr<events::Dispatcher> dispatcher,
                          std::shared_ptr<proxy::MountRewriter> fileShareRewriter,
                          std::shared_ptr<idle::Monitor> idleMonitor,
                          std::shared_ptr<features::Query> features) {
  auto view = component::NewSettings<apiproxy::apiProxySettings>(factory);
  apiproxy::Dependencies deps;
  deps.NewLinuxDialer = [network](const apiproxy::apiProxySettings& s)
      -> base::Result<std::shared_ptr<proxy::Dialer>> {
    if (s.NetworkType != "usernet") return std::shared_ptr<proxy::Dialer>(std::make_shared<linuxDialer>(network, ""));
    auto services = netutil::AddressParser{s.NetworkType, s.TunnelryCIDR, "", ""}.ServicesIP();
    if (!services.ok()) return base::Wrap(services.error(), "getting services IP");
    return std::shared_ptr<proxy::Dialer>(std::make_shared<linuxDialer>(network, netutil::String(*services)));
  };
  // One client for the usage counts and the proxy control server, which follows the published
  // lock state.
  std::shared_ptr<backend::Client> backendClient = backend::NewClient("NorvakApiProxyBackendClient");
  deps.BackendClient = backendClient;
  deps.Usage = std::make_shared<backendUsage>(backendClient);
  deps.PortApprover = std::move(portApprover);
  deps.ExposedPortLister = std::make_shared<exposedPortLister>(std::move(portsManager));
  deps.GetAPIProxySettings = [view] { return view->Get(); };
  auto rewriting = component::NewSettings<proxy::Settings>(factory);
  deps.GetSettings = [rewriting] { return rewriting->Get(); };
  // A bind of the engine socket becomes the host proxy's socket forwarded into the VM, so that
  // a container's engine calls pass the proxy's checks too; host paths of binds become the
  // VM's paths of them, unless they lie inside a synchronised share, whose VM copy they mount.
  deps.LinuxMountRewriters = {
      proxy::NewEngineSocketRewriter(deps.GetSettings, "/run/host-services/norvak.proxy.sock",
                                     "/run/guest-services/norvak.container-proxy.sock"),
      std::move(fileShareRewriter), proxy::windowsmounts::NewMountRewriter(deps.GetSettings)};
  // Started containers' host binds are registered with the file server, which then watches them.
  auto sharing = component::NewSettings<pathcontroller::Settings>(factory);
  deps.LinuxVolumeApprovers = {volumesharer::NewNoopApprover()};
  deps.NewVolumeSharers = [sharing] {
    auto made = volumesharer::NewSharers(
        "", "NorvakApiProxyVolumeSharer", [sharing]() -> base::Result<pathcontroller::Settings> { return sharing->Get(); },
        false);
    return std::vector<std::shared_ptr<proxy::VolumeSharer>>(made.begin(), made.end());
  };
  // The backend's state shows the engine API's: the engine counts as running only while the
  // pipes serve it.
  deps.PublishState = [dispatcher](const std::string& state, const std::string& text) {
    logger::Component("apiproxy").Infof("engine API %s: %s", state, text);
    events::Event ev;
    ev.NorvakAPI = state;
    ev.Content = text;
    ev.Source = "apiproxy";
    if (base::Error err = dispatcher->PushEvent(std::move(ev))) {
      logger::Component("apiproxy").Warnf("publishing the engine API state: %v", err);
    }
  };
  if (idleMonitor) {
    deps.IdleCalls = idleMonitor;
    deps.IdleActivity = idleMonitor;
    deps.IdleFront = [idleMonitor](proxy::Handler engine) { return idleMonitor->InitCache(std::move(engine)); };
  }
  // A cloud service's context, made current, takes the proxies to its engine.
  deps.CurrentContext = [] { return clicontext::Current(); };
  deps.CloudTypeByName = [](std::string_view name) { return clicontext::CloudTypeByName(name); };
  deps.ContextEngineHost = [](std::string_view name) { return clicontext::GetNorvakHost(name); };
  if (features) {
    deps.FeatureEnabled = [features](std::string_view name) {
      return features->IsEnabled(base::Context::Background(), features::FeatureName(name));
    };
  }
  auto server = std::make_shared<apiproxy::Server>(std::move(deps));
  dispatcher->Subscribe(std::make_shared<engineStateListener>(server));
  // Weak: the views live in the server's own dependencies.
  view->OnChanges([weak = std::weak_ptr(server)](const apiproxy::apiProxySettings&, const apiproxy::apiProxySettings&) {
    if (auto s = weak.lock()) s->SettingsChanged();
  });
  sharing->OnChanges([weak = std::weak_ptr(server)](const pathcontroller::Settings&, const pathcontroller::Settings&) {
    if (auto s = weak.lock()) s->PathControllerSettingsChanged();
  });
  apiProxyParts parts;
  parts.proxy = server;
  parts.server = std::make_shared<apiProxyServer>(server);
  // The pipes are opened once and outlive the proxies, which the start-up builds first and
  // serving rebuilds on restart.
  parts.task = [server](const base::Context& ctx) -> ::norvak::services::InitResult {
    auto listeners = apiproxy::OpenEnginePipes(ctx);
    if (!listeners.ok()) return {{}, listeners.error()};
    auto held = std::make_shared<apiproxy::Listeners>(std::move(*listeners));
    return {nullptr, {},
            [server, held](const base::Context& runCtx, ::norvak::services::FinishFunc finish) {
              server->Start(runCtx, *held, [server, held, finish = std::move(finish)](base::Error err) {
                held->Close().IgnoreError();
                finish(std::move(err));
              });
            }};
  };
  return parts;
}

}  // namespace norvak::corehost::config
