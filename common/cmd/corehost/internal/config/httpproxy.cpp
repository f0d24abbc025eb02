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

// The proxy on a host pipe, served by `serve` until the task ends.
TaskInits::mapped_type onHostPipe(std::string pipe,
                                  std::function<base::Error(const base::Context&, netconn::Listener&)> serve) {
  return [pipe = std::move(pipe), serve = std::move(serve)](const base::Context& ctx) -> svc::InitResult {
    auto l = svc::ListenUnix(ctx, pipe);
    if (!l.ok()) return {{}, l.error()};
    auto listener = std::make_shared<netconn::PlatformListener>(std::move(*l), "unix");
    return {[listener, serve](const base::Context& runCtx) {
              base::Error err = serve(runCtx, *listener);
              listener->Close().IgnoreError();
              return err;
            },
            {}};
  };
}

svc::InitResult forwarded(const std::string& name, svc::ForwardServeFunc serve) {
  auto run = svc::ForwardAndRun(name, std::move(serve));
  if (!run.ok()) return {{}, run.error()};
  return {*run, {}};
}

}  // namespace

void AddHTTPProxyTasks(TaskInits& tasks, const std::function<std::string(std::string_view)>& hostPipe,
                       std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway) {
  Server& server = systemproxy::DefaultServer();
  tasks["HTTP proxy for Dashboard"] =
      onHostPipe(hostPipe("norvakHTTPProxy"), [&server](const base::Context& ctx, netconn::Listener& l) {
        return server.Serve(ctx, l);
      });
  tasks["HTTP proxy for VM"] = [&server](const base::Context&) {
    return forwarded("http-proxy", [&server](const base::Context& ctx, netconn::Listener& l) { return server.Serve(ctx, l); });
  };
  tasks["HTTP proxy for norvakd"] = [&server](const base::Context&) -> svc::InitResult {
    // Each start lets the system choose the engine's port anew.
    if (systemproxy::GetSettings().OverrideWindowsNorvakdPort > 0) {
      systemproxy::UpdateSettings([](systemproxy::Settings* s) { s->OverrideWindowsNorvakdPort = 0; });
    }
    if (base::Error err = systemproxy::DefaultManager()->StartWindowsNorvakdProxy()) {
      return {{}, base::Wrap(err, "starting windows norvakd proxy")};
    }
    return forwarded("http-proxy-restricted", [&server](const base::Context& ctx, netconn::Listener& l) {
      return server.ServeRestricted(ctx, l);
    });
  };

  tasks["Proxy for Kubernetes image pulls"] = [&server](const base::Context&) {
    return forwarded("hubproxy", [&server](const base::Context& ctx, netconn::Listener& l) {
      return systemproxy::ServeHubProxy(ctx, l, server);
    });
  };
  tasks["Proxy for Kubernetes image pulls via usernet"] = [&server, gateway](const base::Context&) -> svc::InitResult {
    auto l = gateway->Listen("5555");
    if (!l.ok()) return {{}, l.error()};
    return {[&server, listener = *l](const base::Context& ctx) {
              base::Error err = systemproxy::ServeHubProxy(ctx, *listener, server);
              listener->Close().IgnoreError();
              return err;
            },
            {}};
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
      onHostPipe(volumeContents, [&server, service](const base::Context& ctx, netconn::Listener& l) {
        return server.ServeForVM(ctx, l, service);
      });
}

}  // namespace norvak::corehost::config
