#include "common/cmd/corehost/internal/config/httpproxy.h"

#include "base/error.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/handlers/pause/pause.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/cmd/corehost/internal/systemproxy/hubproxy.h"
#include "common/cmd/corehost/internal/systemproxy/manager.h"
#include "common/cmd/corehost/internal/systemproxy/server.h"
#include "common/cmd/corehost/internal/systemproxy/source.h"
#include "common/cmd/corehost/services/vmservice/vmservice.h"
#include "platform/netconn/conn.h"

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
    std::shared_ptr<netconn::Listener> listener = std::shared_ptr<netconn::SocketListener>(std::move(*l));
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

// A writer that keeps the whole answer, for the proxy to send as one recorded response.
class recordingWriter : public proxy::ResponseWriter {
 public:
  explicit recordingWriter(systemproxy::recordedResponse& out) : out_(out) {}
  ::norvak::httpclient::Header& header() override { return out_.header; }
  void WriteHeader(int code) override {
    if (!began_) out_.status = code;
    began_ = true;
  }
  base::Error Write(const char* data, size_t n) override {
    began_ = true;
    out_.body.append(data, n);
    return {};
  }
  base::Error Flush() override { return {}; }
  base::Result<proxy::Hijacked> Hijack() override { return base::Error::New("a recorded answer cannot be hijacked"); }
  void Abort() override {}

 private:
  systemproxy::recordedResponse& out_;
  bool began_ = false;
};

// The resource saver's hook in the form the proxy consults it. Only requests routed to the VM's
// service reach it, so they are the VM service host's, whatever name their client used.
systemproxy::CacheHook recordedFrom(idle::Monitor::Hook hook) {
  return [hook = std::move(hook)](const systemproxy::proxyRequest& req, systemproxy::recordedResponse& out) {
    auto u = base::ParseURL("http://" + std::string(apicache::kVMServicesHost) + req.target);
    if (!u.ok()) return false;
    proxy::Request r;
    r.Method = req.method;
    r.RequestURI = req.target;
    r.Path = u->Path;
    r.RawQuery = u->RawQuery;
    r.Host = apicache::kVMServicesHost;
    r.Header = req.header;
    r.Body = ::norvak::httpclient::StringBody(req.body);
    r.ContentLength = static_cast<int64_t>(req.body.size());
    systemproxy::recordedResponse answer;
    recordingWriter w(answer);
    if (!hook(w, r)) return false;
    out = std::move(answer);
    return true;
  };
}

}  // namespace

void AddHTTPProxyTasks(TaskInits& tasks, const std::function<std::string(std::string_view)>& hostPipe,
                       std::shared_ptr<::norvak::socketforward::VirtualListeners> gateway,
                       std::shared_ptr<idle::Monitor> monitor) {
  Server& server = systemproxy::DefaultServer();
  tasks["HTTP proxy for Dashboard"] =
      onHostPipe(hostPipe("norvakHTTPProxy"), [&server](const base::Context& ctx, std::shared_ptr<netconn::Listener> l,
                                                        svc::FinishFunc finish) {
        server.Start(ctx, std::move(l), std::move(finish));
      });
  // The loopback proxy that the backend API switches on and off, served for as long as the
  // backend runs; a listener still open at the end is closed with it.
  tasks["Localhost HTTP proxy"] = [&server](const base::Context&) {
    return svc::InitResult{{}, {}, svc::WhileRunning("Localhost HTTP proxy",
                                                     [&server](const base::Context& ctx) {
                                                       systemproxy::DefaultManager()->StartServingLocalhost(ctx, server);
                                                       return base::Error();
                                                     },
                                                     [] { return systemproxy::DefaultManager()->StopLocalhostHTTPProxy(); })};
  };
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

  // The engine daemon in the VM reaches the restricted proxy at the gateway's port 3128.
  tasks["HTTP proxy for norvakd via usernet"] = [&server, gateway](const base::Context&) -> svc::InitResult {
    auto l = gateway->Listen("3128");
    if (!l.ok()) return {{}, l.error()};
    std::shared_ptr<netconn::Listener> listener = *l;
    return {{}, {}, [&server, listener](const base::Context& ctx, svc::FinishFunc finish) {
              server.StartRestricted(ctx, listener, std::move(finish));
            }};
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
      onHostPipe(volumeContents, [&server, service, monitor](const base::Context& ctx,
                                                             std::shared_ptr<netconn::Listener> l,
                                                             svc::FinishFunc finish) {
        systemproxy::CacheHook cache;
        if (monitor) {
          // The recording reads the service in the VM through the socket forwarder.
          ipc::DialFunc dial = handlers::pause::BridgedDial(
              [dialVM = services::vmservice::ForwarderDial(), vm = service.Vm](const base::Context& c) {
                return dialVM(c, vm);
              });
          cache = recordedFrom(monitor->InitCacheForVolumeContents(service.Vm, std::move(dial)));
        }
        server.StartForVM(ctx, std::move(l), service, std::move(finish), monitor, std::move(cache));
      });
}

}  // namespace norvak::corehost::config
