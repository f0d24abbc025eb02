#include "common/cmd/corehost/internal/config/httpproxy.h"

#include "base/error.h"
#include "common/cmd/corehost/internal/systemproxy/hubproxy.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/cmd/corehost/internal/systemproxy/source.h"
#include "common/cmd/corehost/services/vmservice/vmservice.h"
#include "common/pkg/netconn/conn.h"

namespace norvak::corehost::config {
namespace {

namespace svc = ::norvak::services;
using systemproxy::Server;

using StartOn = std::function<void(const base::Context&, std::shared_ptr<netconn::Listener>, svc::FinishFunc)>;

// The proxy on a host pipe, served from the event loop by `start` until the task ends.
TaskInits::mapped_type onHostPipe(std::string pipe, StartOn start) {
  return [pipe = std::move(pipe), start = std::move(start)](const base::Context& ctx) -> svc::InitResult {
    auto l = svc::ListenUnix(ctx, pipe);
    if (!l.ok()) return {{}, l.error()};
    std::shared_ptr<netconn::Listener> listener = std::make_shared<netconn::PlatformListener>(std::move(*l), "unix");
    return {{}, {}, [listener, start](const base::Context& runCtx, svc::FinishFunc finish) {
              start(runCtx, listener, std::move(finish));
            }};
  };
}

svc::InitResult forwarded(const std::string& name, StartOn start) {
  auto started = svc::ForwardAndStart(
      name, [start = std::move(start)](const base::Context& ctx, std::shared_ptr<::norvak::socketforward::listener> l,
                                       svc::FinishFunc finish) { start(ctx, std::move(l), std::move(finish)); });
  if (!started.ok()) return {{}, started.error()};
  return {{}, {}, *started};
}

}  // namespace

void AddHTTPProxyTasks(TaskInits& tasks, const std::function<std::string(std::string_view)>& hostPipe,
                       std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway,
                       std::shared_ptr<::norvak::socketforward::OnUserActivity> activity) {
  Server& server = systemproxy::DefaultServer();
  tasks["HTTP proxy for Dashboard"] =
      onHostPipe(hostPipe("norvakHTTPProxy"), [&server](const base::Context& ctx, std::shared_ptr<netconn::Listener> l,
                                                        svc::FinishFunc finish) {
        server.Start(ctx, std::move(l), std::move(finish));
      });
  tasks["HTTP proxy for VM"] = [&server](const base::Context&) {
    return forwarded("http-proxy", [&server](const base::Context& ctx, std::shared_ptr<netconn::Listener> l,
                                             svc::FinishFunc finish) { server.Start(ctx, std::move(l), std::move(finish)); });
  };
  tasks["HTTP proxy for norvakd"] = [&server](const base::Context&) -> svc::InitResult {
    // Each start lets the system choose the engine's port anew.
    if (systemproxy::GetSettings().OverrideWindowsNorvakdPort > 0) {
      systemproxy::UpdateSettings([](systemproxy::Settings* s) { s->OverrideWindowsNorvakdPort = 0; });
    }
    if (base::Error err = systemproxy::DefaultManager()->StartWindowsNorvakdProxy()) {
      return {{}, base::Wrap(err, "starting windows norvakd proxy")};
    }
    return forwarded("http-proxy-restricted", [&server](const base::Context& ctx, std::shared_ptr<netconn::Listener> l,
                                                        svc::FinishFunc finish) {
      server.StartRestricted(ctx, std::move(l), std::move(finish));
    });
  };

  tasks["Proxy for Kubernetes image pulls"] = [&server](const base::Context&) {
    return forwarded("hubproxy", [&server](const base::Context& ctx, std::shared_ptr<netconn::Listener> l,
                                           svc::FinishFunc finish) {
      systemproxy::StartHubProxy(ctx, std::move(l), server, std::move(finish));
    });
  };
  tasks["Proxy for Kubernetes image pulls via usernet"] = [&server, gateway](const base::Context&) -> svc::InitResult {
    auto l = gateway->Listen("5555");
    if (!l.ok()) return {{}, l.error()};
    std::shared_ptr<netconn::Listener> listener = *l;
    return {{}, {}, [&server, listener](const base::Context& ctx, svc::FinishFunc finish) {
              systemproxy::StartHubProxy(ctx, listener, server, std::move(finish));
            }};
  };

  // VM-routed requests of the volume-contents pipe reach the service in the VM through the
  // socket forwarder.
  if (!server.dialVM) {
    server.dialVM = [dial = services::vmservice::ForwarderDial()](const base::Context& ctx,
                                                                  const systemproxy::VMService& s) {
      return dial(ctx, s.Vm);
    };
  }
  const std::string volumeContents = hostPipe("norvakVolumeContents");
  systemproxy::VMService service{volumeContents, "/run/guest-services/volume-contents.sock", true};
  tasks["HTTP proxy for VM volume-contents"] =
      onHostPipe(volumeContents, [&server, service, activity](const base::Context& ctx,
                                                              std::shared_ptr<netconn::Listener> l,
                                                              svc::FinishFunc finish) {
        // No recording of the volume contents exists yet, so nothing is answered from a cache.
        server.StartForVM(ctx, std::move(l), service, std::move(finish), activity);
      });
}

}  // namespace norvak::corehost::config
