#include "common/cmd/corehost/internal/config/engines.h"

#include <cstdio>

#include "base/format.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"
#include "common/cmd/corehost/internal/clicontext/clicontext.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/hypervengine/hypervengine.h"
#include "common/cmd/corehost/internal/engines/windowscontainers/windowscontainers.h"
#include "common/cmd/corehost/internal/engines/wslengine/wsl/wsl.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/service.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/bootstrap/bootstrap.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/cmd/corehost/internal/rootless/rootless.h"
#include "common/cmd/corehost/internal/services/services.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "common/pkg/windows/wmi/wmi.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"
#include "platform/wslshare.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/windows/wslupdate/wslupdate.h"
#include "platform/pipe.h"

namespace norvak::corehost::config {
namespace {

namespace eng = ::norvak::corehost::engines;

constexpr const char* kSystemDistro = "norvak-desktop";

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("engines");
  return l;
}

// The user learns where the engine answers once it does; the log keeps the state changes.
class engineEvents : public eng::engine::EventPublisher {
 public:
  explicit engineEvents(std::shared_ptr<events::Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
  base::Error PushEvent(const backend::events::Event& ev) override {
    if (dispatcher_) {
      if (auto err = dispatcher_->PushEvent(ev)) log().Warnf("publishing the engine state: %v", err);
    }
    if (ev.Norvak != eng::engine::kRunning) return {};
    const std::string pipe = std::string(R"(\\.\pipe\)") + apiproxy::kPipeEngine;
    auto socket = platform::PipeSocketPath(pipe);
    if (!socket.ok()) return socket.error();
    std::string text = base::Sprintf("engine running: the engine pipe %s is the Unix socket %s\n"
                                     "  try: curl --unix-socket %s http://localhost/_ping\n",
                                     pipe, *socket, *socket);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return {};
  }

 private:
  std::shared_ptr<events::Dispatcher> dispatcher_;
};

// The engine's start and switch keep the product's command-line context current.
class cliContexts : public eng::enginedeps::CLIContextManager {
 public:
  base::Error Ensure(const base::Context& ctx, const app::CliContextConfig& config) override {
    return clicontext::Ensure(ctx, config);
  }
};

class engineDialog : public eng::ErrorReporter {
 public:
  explicit engineDialog(std::shared_ptr<report::ErrorReporter> r) : r_(std::move(r)) {}
  base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) override {
    return r_->ReportErrorToUser(ctx, err);
  }

 private:
  std::shared_ptr<report::ErrorReporter> r_;
};

// The Windows-containers engine's one use of the engine dependencies.
class hostsInjector : public eng::windowscontainers::HostsInjector {
 public:
  explicit hostsInjector(std::shared_ptr<eng::enginedeps::EngineDependencies> deps) : deps_(std::move(deps)) {}
  base::Error InjectHostsOnWindowsContainerStart(const base::Context& ctx) override {
    return deps_->InjectHostsOnWindowsContainerStart(ctx);
  }

 private:
  std::shared_ptr<eng::enginedeps::EngineDependencies> deps_;
};

// The manager, as the backend's start-up runs it.
class enginesRunner : public Engines {
 public:
  explicit enginesRunner(std::shared_ptr<eng::Engines> manager) : manager_(std::move(manager)) {}

  void Begin(const base::Context& ctx, std::function<void(base::Error)> done) override {
    manager_->Begin(ctx, std::move(done));
  }
  base::Error Shutdown(const base::Context& ctx) override {
    manager_->Shutdown(ctx);
    return {};
  }

 private:
  std::shared_ptr<eng::Engines> manager_;
};

// Kindling in the system distribution and storewell in the data distribution, started through
// the WSL command with the images where the installation keeps them.
class kindlingStarter : public eng::wslengine::wslprovisioner::Starter {
 public:
  kindlingStarter(std::shared_ptr<windows::wsl::wslexec::WSLExec> wsl, std::shared_ptr<eng::wslengine::wsl::WslPaths> paths)
      : wsl_(std::move(wsl)), paths_(std::move(paths)) {}
  base::Error bootstrap(const base::Context& ctx, base::ErrGroup& group, std::vector<std::string> extraArgs) override {
    return eng::wslengine::wslprovisioner::bootstrap::bootstrap(
        ctx, wsl_, windows::wsl::wsldistro::MainDistroName(), [paths = paths_] { return paths->GetKindlingPaths(); },
        extraArgs, group);
  }
  base::Error keepalive(const base::Context& ctx, const std::string& distro, base::ErrGroup& group,
                        base::Duration timeout) override {
    return eng::wslengine::wslprovisioner::bootstrap::keepalive(
        ctx, wsl_, distro, group, timeout, [](const std::string& unc) {
          auto exists = platform::WslShareDirExists(unc);
          return exists.ok() && *exists;
        });
  }

 private:
  std::shared_ptr<windows::wsl::wslexec::WSLExec> wsl_;
  std::shared_ptr<eng::wslengine::wsl::WslPaths> paths_;
};

// The provisioner's view of the installation's resources.
class provisionerPaths : public eng::wslengine::wslprovisioner::WslPaths {
 public:
  explicit provisionerPaths(std::shared_ptr<eng::wslengine::wsl::WslPaths> paths) : paths_(std::move(paths)) {}
  std::string BootstrapTarPath() override { return paths_->Paths().BootstrapTarPath; }
  std::string DataTarPath() override { return paths_->Paths().DataTarPath; }
  std::string KindlingVersion() override { return paths_->Paths().KindlingVersion; }

 private:
  std::shared_ptr<eng::wslengine::wsl::WslPaths> paths_;
};

class integrationReporter : public eng::wslengine::wslintegration::ErrorReporter {
 public:
  explicit integrationReporter(std::shared_ptr<report::ErrorReporter> r) : r_(std::move(r)) {}
  base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) override {
    return r_->ReportErrorToUser(ctx, err);
  }

 private:
  std::shared_ptr<report::ErrorReporter> r_;
};

}  // namespace

std::string LinuxEngineHost() { return engineapi::PipeHost(engineapi::kLinuxEnginePipe); }

std::shared_ptr<windows::serviceclient::Client> NewWindowsServiceClient() {
  // The service is not asked whether it answers before each call: a service that is not there
  // fails the first request, which says so.
  return windows::serviceclient::NewClient("serviceClientCLI", {ipc::WithPingDisabled()});
}

EnginesParts NewEngines(const std::shared_ptr<component::Factory>& factory,
                        std::shared_ptr<report::ErrorReporter> errorReporter,
                        std::shared_ptr<events::Dispatcher> dispatcher, const EngineDependencyParts& deps) {
  // The installation's paths are known before the first start; one that cannot be found
  // fails that start, naming what is missing.
  auto wslPaths = std::make_shared<eng::wslengine::wsl::wslPaths>();
  if (auto p = eng::wslengine::wsl::InstallationPaths(); p.ok()) {
    wslPaths->Initialize(*p);
  } else {
    log().Warnf("the WSL 2 engine's resources: %v", p.error());
  }
  auto wslExec = windows::wsl::wslexec::NewWSLExec();
  auto provisioner = eng::wslengine::wslprovisioner::NewWslProvisioner(
      std::make_shared<provisionerPaths>(wslPaths), std::make_shared<kindlingStarter>(wslExec, wslPaths), deps.features,
      nullptr);
  auto integration = eng::wslengine::wslintegration::NewService(
      std::make_shared<integrationReporter>(errorReporter), factory, eng::wslengine::wslintegration::NewWSLDistro(),
      [] {
        eng::wslengine::wslintegration::WslResourcePaths p;
        p.WSLCrossDistroService = services::HostPipe("norvakWSLCrossDistroService");
        auto local = paths::LocalAppData();
        if (local.ok()) p.DefaultPkiFolder = *local + "/pki";
        return p;
      });

  auto view = component::NewSettings<eng::Settings>(factory);
  eng::Collaborators c;
  c.settings = view;
  c.updater = component::NewSettingsUpdater<eng::Settings>("engines", factory);
  eng::enginedeps::Collaborators dc;
  dc.sfwd = eng::enginedeps::ForwarderOf(deps.forwarder);
  if (deps.network) dc.network = eng::enginedeps::NetworkOf(deps.network);
  dc.featureQuery = deps.features;
  dc.pauseHandler = eng::enginedeps::PauseHandlerOf(deps.pause);
  dc.clicontextManager = std::make_shared<cliContexts>();
  dc.paths = eng::enginedeps::DefaultPaths();
  dc.wslUpdateCheck = [check = deps.wslUpdate](const base::Context& ctx) { return check->UpdateRequired(ctx); };
  dc.wslUpdate = [](const base::Context& ctx, const std::string& installMode, bool minimumVersion) {
    return windows::wslupdate::StartWSLUpdate(ctx, installMode, minimumVersion);
  };
  auto engineDeps = eng::enginedeps::New(std::move(dc));
  c.deps = engineDeps;
  auto events = std::make_shared<engineEvents>(std::move(dispatcher));
  c.dispatcher = events;
  auto dialog = std::make_shared<engineDialog>(std::move(errorReporter));
  c.errorReporter = dialog;
  auto engine = std::make_shared<eng::wslengine::wslEngine>(eng::wslengine::Collaborators{
      events, engineDeps, provisioner, integration, windows::wmi::NewWmiInfo(windows::wmi::NewWmiManager())});
  c.unregisterDistro = [engine](const base::Context& ctx, const std::string& folder) {
    return engine->Cleanup(ctx, false, folder);
  };
  c.systemDistro = kSystemDistro;
  auto serviceClient = NewWindowsServiceClient();
  // The privileged service is reconciled with the settings before each engine start.
  c.rootless = rootless::NewManager(factory, serviceClient, dialog,
                                    windows::wmi::NewWmiInfo(windows::wmi::NewWmiManager()),
                                    std::make_shared<rootless::systemUserManager>());
  auto windowsContainers = std::make_shared<eng::windowscontainers::windowsContainersEngine>(
      serviceClient, events, paths::Home(".norvak", "certs.d"), std::make_shared<hostsInjector>(engineDeps),
      deps.stage);
  auto manager = std::make_shared<eng::Engines>(
      std::move(c), eng::HypervisorMap{{eng::engine::kModeWSL, engine},
                                       {eng::engine::kModeHyperV, eng::hypervengine::New(serviceClient, events)},
                                       {eng::engine::kModeWindows, std::move(windowsContainers)}});

  EnginesParts parts;
  parts.api = manager;
  parts.engines = std::make_shared<enginesRunner>(std::move(manager));
  return parts;
}

}  // namespace norvak::corehost::config
