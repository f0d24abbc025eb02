#include "common/cmd/corehost/internal/config/engines.h"

#include <cstdio>

#include "base/format.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/windows/wslupdate/wslupdate.h"
#include "platform/env.h"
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

class engineDialog : public eng::ErrorReporter {
 public:
  explicit engineDialog(std::shared_ptr<report::ErrorReporter> r) : r_(std::move(r)) {}
  base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) override {
    return r_->ReportErrorToUser(ctx, err);
  }

 private:
  std::shared_ptr<report::ErrorReporter> r_;
};

// Runs the manager when the settings choose a mode this machine builds; otherwise no engine
// runs and the backend keeps serving its APIs.
class enginesRunner : public Engines {
 public:
  enginesRunner(std::shared_ptr<eng::Engines> manager, std::shared_ptr<component::Settings<eng::Settings>> view)
      : manager_(std::move(manager)), view_(std::move(view)) {}

  base::Error Run(const base::Context& ctx) override {
    const eng::engine::ContainerMode mode = eng::engine::Mode(view_->Get());
    if (mode != eng::engine::kModeWSL) {
      log().Warnf("engine mode %s: %v", mode, ErrNotAvailable());
      return NotAvailableEngines()->Run(ctx);
    }
    return manager_->Run(ctx);
  }
  base::Error Shutdown(const base::Context& ctx) override {
    manager_->Shutdown(ctx);
    return {};
  }

 private:
  std::shared_ptr<eng::Engines> manager_;
  std::shared_ptr<component::Settings<eng::Settings>> view_;
};

}  // namespace

std::string SystemDistroSocketDir(const std::string& distro) {
  std::string root = platform::Getenv("NORVAK_WSL_DIR");
  if (root.empty()) root = platform::KnownFoldersRoot() + "/wsl";
  return root + "/run/" + distro + "/sockets";
}

EnginesParts NewEngines(const std::shared_ptr<component::Factory>& factory,
                        std::shared_ptr<report::ErrorReporter> errorReporter,
                        std::shared_ptr<events::Dispatcher> dispatcher, const EngineDependencyParts& deps) {
  eng::wslengine::Options opts;
  opts.Distro = kSystemDistro;
  opts.SocketDir = SystemDistroSocketDir(opts.Distro);
  opts.PortsForwarder = eng::wslengine::ImagePortsForwarder();
  auto machine = std::make_shared<eng::wslengine::Machine>(opts, windows::wsl::wslexec::NewWSLExec());

  auto view = component::NewSettings<eng::Settings>(factory);
  eng::Collaborators c;
  c.settings = view;
  c.updater = component::NewSettingsUpdater<eng::Settings>("engines", factory);
  eng::enginedeps::Collaborators dc;
  dc.sfwd = eng::enginedeps::ForwarderOf(deps.forwarder);
  if (deps.network) dc.network = eng::enginedeps::NetworkOf(deps.network);
  dc.featureQuery = deps.features;
  dc.pauseHandler = eng::enginedeps::PauseHandlerOf(deps.pause);
  dc.paths = eng::enginedeps::DefaultPaths();
  dc.wslUpdateCheck = [check = deps.wslUpdate](const base::Context& ctx) { return check->UpdateRequired(ctx); };
  dc.wslUpdate = [](const base::Context& ctx, const std::string& installMode, bool minimumVersion) {
    return windows::wslupdate::StartWSLUpdate(ctx, installMode, minimumVersion);
  };
  // The engine's API is reached at the distribution's own socket until the guest proxy serves
  // the Linux engine's pipe.
  dc.engineClient = eng::enginedeps::EngineClientAt(eng::wslengine::EngineHost(opts));
  c.deps = eng::enginedeps::New(std::move(dc));
  c.dispatcher = std::make_shared<engineEvents>(std::move(dispatcher));
  c.errorReporter = std::make_shared<engineDialog>(std::move(errorReporter));
  c.unregisterDistro = [machine](const base::Context& ctx, const std::string&) {
    return machine->Cleanup(ctx, false, "");
  };
  c.systemDistro = opts.Distro;
  auto manager = std::make_shared<eng::Engines>(std::move(c), eng::HypervisorMap{{eng::engine::kModeWSL, machine}});

  EnginesParts parts;
  parts.api = manager;
  parts.engines = std::make_shared<enginesRunner>(std::move(manager), std::move(view));
  parts.linuxEngineSocket = eng::wslengine::EngineHost(opts).substr(std::string_view("unix://").size());
  parts.tunnelryDataSocket = eng::wslengine::TunnelryDataSocket(opts);
  return parts;
}

}  // namespace norvak::corehost::config
