#include "common/cmd/corehost/internal/services/services.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/services/forward_accept.h"
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"
#include "common/cmd/corehost/internal/logwrite/logwrite.h"
#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"
#include "common/cmd/corehost/internal/spinwatcher/spinwatcher.h"
#include "common/cmd/corehost/internal/worktable/worktable.h"
#include "common/cmd/corehost/services/vmservice/vmservice.h"
#include "common/cmd/corehost/internal/webgpu/webgpu.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/hostsockets.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/pipe.h"

namespace norvak::corehost::services {
namespace svc = ::norvak::services;
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("services");
  return log;
}

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// A row of the table that no component of this assembly serves: the backend's start fails
// naming it, rather than running without what the row stands for; a partial assembly that
// leaves such rows out on purpose runs nothing in their place.
svc::Task notAvailable(std::string name, bool leaveOut) {
  if (leaveOut) return {std::move(name), [](const base::Context&) { return svc::InitResult{}; }};
  return {name, [name](const base::Context&) {
            return svc::InitResult{{}, errs().Errorf("%s is not built into this backend", name)};
          }};
}

// The guest-service proxy of the named row, or the not-available task when the row is none.
// The caller builds the table once: each build resolves every row's pipe again.
svc::Task vmServiceProxy(const std::vector<vmservice::Row>& table, const std::string& name,
                         const std::vector<std::shared_ptr<::norvak::socketforward::OnUserActivity>>& activity,
                         bool leaveOut) {
  for (const auto& row : table) {
    if (row.task != name) continue;
    return {name, [s = row.svc, activity](const base::Context& ctx) {
              vmservice::Options o;
              o.activity = activity;
              return vmservice::InitProxy(ctx, s, std::move(o));
            }};
  }
  return notAvailable(name, leaveOut);
}

svc::Task pipeServer(std::string name, std::string pipe, std::function<base::Error(const base::Context&, netconn::SocketListener&)> serve) {
  return {std::move(name), [pipe = std::move(pipe), serve = std::move(serve)](const base::Context& ctx) {
            auto run = svc::ListenAndRun(ctx, pipe, serve);
            if (!run.ok()) return svc::InitResult{{}, run.error()};
            return svc::InitResult{*run, {}};
          }};
}

// A server that waits on the event loop, not on a thread of its own.
svc::Task loopPipeServer(std::string name, std::string pipe, svc::StartServeFunc serve) {
  return {std::move(name), [pipe = std::move(pipe), serve = std::move(serve)](const base::Context& ctx) {
            auto start = svc::ListenAndStart(ctx, pipe, serve);
            if (!start.ok()) return svc::InitResult{{}, start.error()};
            return svc::InitResult{{}, {}, *start};
          }};
}

// Connects to `path` from a socket bound to `from`, so that the server sees that address as its
// peer's.
base::Result<int> dialFrom(const std::string& path, const std::string& from) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  auto fail = [fd](const char* op, const std::string& p) {
    base::Error err = base::PathErrno(op, p, errno);
    ::close(fd);
    return err;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  for (const std::string* p : {&from, &path}) {
    if (p->size() >= sizeof addr.sun_path) {
      ::close(fd);
      return base::Errorf("socket path too long: %s", *p);
    }
  }
  std::strncpy(addr.sun_path, from.c_str(), sizeof addr.sun_path - 1);
  ::unlink(from.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", from);
  ::unlink(from.c_str());  // the name stays the socket's address; the file is not needed
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("dial", path);
  return fd;
}

// An API for the VM's callers of a forwarded service: each VM connection reaches the server
// through a private socket, from a peer address outside the host pipe folder, so that routes
// admitted to host callers only stay closed to the VM; the address names the service, which is
// how a route knows the calls of init's own service. The private socket and its server are made
// when the task starts if the server is there by then: the VM's first calls come on the path of
// the engine's start, and making them then cost those calls their route table. A service whose
// server is not made yet (`server` answers null) closes the VM's connection; the next one asks
// again. A VM connection arrives as a socket: the forwarder's stream of it and its relay to the
// private socket wait on the event loop both ways, so an idle one holds no thread.
svc::Task forVM(std::string task, std::string service, std::string socketFile,
                std::function<std::shared_ptr<server::apiServer>()> server) {
  return {std::move(task), [service = std::move(service), socketFile = std::move(socketFile),
                            server = std::move(server)](const base::Context&) -> svc::InitResult {
            auto dir = paths::VMDir();
            if (!dir.ok()) return {{}, dir.error()};
            const std::string inner = *dir + "/" + socketFile;
            auto start = ::norvak::services::ForwardAndAccept(service, [server, service, inner, dir = *dir](const base::Context& ctx) {
              // Nothing of it holds a thread while it waits, and a VM connection costs no thread
              // start: the first calls of the VM's init come while the backend starts much else.
              struct serving {
                explicit serving(const base::Context& ctx) { std::tie(conns_ctx, cancel) = base::WithCancel(ctx); }
                std::shared_ptr<netconn::SocketListener> listener;
                std::shared_ptr<server::apiServer> api;
                base::Context conns_ctx;
                base::CancelFunc cancel;
                ::norvak::socketforward::ProxyStreams conns;
                base::Channel<base::Error> served{1};  // once the server has stopped
                uint64_t next = 0;
              };
              auto st = std::make_shared<serving>(ctx);
              // The private socket and its server, once `server` has one: false while it has not.
              auto serve = [st, server, inner, ctx]() -> base::Result<bool> {
                if (st->listener) return true;
                auto api = server();
                if (!api) return false;
                auto l = svc::ListenUnix(ctx, inner);
                if (!l.ok()) return l.error();
                st->listener = std::move(*l);
                st->api = std::move(api);
                // Waited for by the stop, before the state goes.
                st->api->StartOnLoop(st->conns_ctx, *st->listener,
                                     [raw = st.get()](base::Error err) { (void)raw->served.TrySend(std::move(err)); });
                return true;
              };
              // A failure here is the first connection's to report: it tries again.
              if (auto ready = serve(); !ready.ok()) Log().Warnf("%s: %v", service, ready.error());
              return ::norvak::services::Accepting{
                  [st, serve, service, inner, dir](std::unique_ptr<netconn::Conn> c) -> base::Error {
                    std::shared_ptr<netconn::Conn> vm = std::move(c);
                    auto ready = serve();
                    if (!ready.ok() || !*ready) {
                      vm->Close().IgnoreError();
                      if (!ready.ok()) return ready.error();
                      Log().Warnf("%s: a VM connection before its server is ready", service);
                      return {};
                    }
                    auto fd = dialFrom(inner, handlers::VMPeerAddress(dir, service, st->next++));
                    if (!fd.ok()) {
                      Log().Warnf("carrying a VM connection to %s: %v", service, fd.error());
                      vm->Close().IgnoreError();
                      return {};
                    }
                    auto inner_conn = std::make_shared<netconn::FdConn>(*fd, netconn::Addr{"unix", ""},
                                                                        netconn::Addr{"unix", inner});
                    st->conns.Start(st->conns_ctx, std::move(vm), std::move(inner_conn));
                    return {};
                  },
                  [st](const base::Error& why) {
                    st->cancel();
                    st->conns.Wait();
                    base::Error served;
                    if (st->api) served = st->served.Recv().value_or(base::Error{});
                    if (st->listener) st->listener->Close().IgnoreError();
                    return why ? why : served;
                  }};
            }, ::norvak::socketforward::kSocketPair);
            if (!start.ok()) return {{}, start.error()};
            return {{}, {}, *start};
          }};
}

}  // namespace

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("services", {});
  return h;
}

std::string HostPipe(std::string_view name) {
  return paths::HostServiceSockets().pipeDir + "\\" + paths::IntegrationTestPrefix() + std::string(name);
}

std::vector<svc::Task> Services::vital() {
  auto backend = Cfg.BackendServer;
  std::vector<svc::Task> tasks;
  if (auto pipe = Cfg.BackendPipe) {
    tasks.push_back({"Backend API", [pipe](const base::Context&) {
                       return svc::InitResult{{}, {}, [pipe](const base::Context& ctx, svc::FinishFunc finish) {
                                                pipe->Serve(ctx, std::move(finish));
                                              }};
                     }});
  } else {
    tasks.push_back(loopPipeServer("Backend API", paths::HostServiceSockets().Backend(),
                                   [backend](const base::Context& ctx, netconn::SocketListener& l, svc::FinishFunc finish) {
                                     backend->StartOnLoop(ctx, l, std::move(finish));
                                   }));
  }
  tasks.push_back(forVM("Backend API for the VM", "backend", "backend-api.sock", [backend] { return backend; }));
  tasks.push_back(forVM("Backend API for the VM's init", ::norvak::socketforward::kBackendInitService,
                        "init-api.sock", [backend] { return backend; }));
  tasks.push_back(networkTask("usernet ethernet tunnelry protocol"));
  if (SocketForwarder) {
    tasks.push_back(socketforward::SocketForwardTask(SocketForwarder));
  } else {
    tasks.push_back(notAvailable("Socket Forward", LeaveOutMissing));
  }
  tasks.push_back(vmServiceProxy(vmservice::ProxyTable(HostPipe), "VM control init", UserActivity, LeaveOutMissing));
  tasks.push_back({"VM logs reader", [](const base::Context&) {
                     auto follow = std::make_shared<logwrite::RingFollow>();
                     return svc::InitResult{
                         {}, {}, svc::WhileRunning("VM logs reader",
                                                   [follow](const base::Context& ctx) {
                                                     *follow = logwrite::LogsAggregator().Start(ctx, "vm");
                                                     return base::Error{};
                                                   },
                                                   [follow] {
                                                     follow->Reset();
                                                     return base::Error{};
                                                   })};
                   }});
  return tasks;
}

std::vector<svc::Task> Services::list() {
  auto cli = Cfg.CLIServer;
  const std::vector<vmservice::Row> proxies = vmservice::ProxyTable(HostPipe);
  std::vector<svc::Task> tasks;
  tasks.push_back(APIProxy ? svc::Task{"Norvak API Proxy", APIProxy} : notAvailable("Norvak API Proxy", LeaveOutMissing));
  tasks.push_back(loopPipeServer("CLI API server", HostPipe("norvak_cli"),
                                 [cli](const base::Context& ctx, netconn::SocketListener& l, svc::FinishFunc finish) {
                                   cli->StartOnLoop(ctx, l, std::move(finish));
                                 }));
  for (const char* name :
       {"HTTP proxy for Dashboard", "HTTP proxy for VM", "HTTP proxy for norvakd", "HTTP proxy for norvakd via usernet",
        "Localhost HTTP proxy", "Proxy for Kubernetes image pulls", "Proxy for Kubernetes image pulls via usernet",
        "norvak.internal DNS server", "Norvak Resyncer", "System DNS server", "usernet ethernet",
        "usernet ethernet tunnelry protocol for Win", "usernet ethernet Qemu protocol for Linux",
        "tunnelry data control", "Idle monitor", "syncwright daemon", "CLI context watcher",
        "CLI context proxy switcher", "OTel manager", "HTTP proxy for VM volume-contents", "VM lifecycle server",
        "VM stats server", "Norvak raw socket forwarder", "VM diagnostics server", "VM DNS control server",
        "VM filesystem event server", "WSL 2 bootstrap port exposure server", "WSL 2 cross-distro service",
        "Norvak API proxy control", "VM container filesystem service", "VM image inspector service", "JFS",
        "VM devenv volumes service", "VM socketforwarder debug", "VM socketforwarder perf", "syncwright conduit",
        "Cloud manager", "Inference manager", "VM stats", "Extensions manager", "Volume Backup Scheduler",
        "RAM policy updater", "Trusted Images Tracker", "Container Events Tracker", "WebGPU runtime",
        "watch for Norvak processes using high CPU", "Modules Server", "forgewatch",
        "Development environments server"}) {
    const std::string n = name;
    if (n == "WebGPU runtime") {
      tasks.push_back(pipeServer(n, paths::HostServiceSockets().WebGPU(), webgpu::RunWithListener));
    } else if (Network.count(n)) {
      tasks.push_back(networkTask(n));
    } else if (n == "Norvak Resyncer" && Resyncer) {
      tasks.push_back({n, Resyncer});
    } else if (n == "Idle monitor" && IdleMonitor) {
      tasks.push_back({n, IdleMonitor});
    } else if (n == "VM stats" && VMStats) {
      tasks.push_back({n, VMStats});
    } else if (n == "Trusted Images Tracker" && TrustedImagesTracker) {
      tasks.push_back({n, TrustedImagesTracker});
    } else if (n == "Container Events Tracker" && ContainerEventsTracker) {
      tasks.push_back({n, ContainerEventsTracker});
    } else if (n == "OTel manager" && OTelManager) {
      tasks.push_back({n, OTelManager});
    } else if (n == "Volume Backup Scheduler" && VolumeBackupScheduler) {
      tasks.push_back({n, VolumeBackupScheduler});
    } else if (n == "Cloud manager" && CloudManager) {
      tasks.push_back({n, CloudManager});
    } else if (n == "Inference manager" && InferenceManager) {
      tasks.push_back({n, InferenceManager});
    } else if (n == "Modules Server" && ModulesServer) {
      tasks.push_back({n, ModulesServer});
      if (ModulesForVM) tasks.push_back(forVM("Modules API for the VM", "modules", "modules-api.sock", ModulesForVM));
    } else if (n == "Extensions manager" && ExtensionsManager) {
      tasks.push_back({n, ExtensionsManager});
    } else if (n == "CLI context watcher" && CliContextWatcher) {
      tasks.push_back({n, CliContextWatcher});
    } else if (n == "CLI context proxy switcher" && APIProxySwitcher) {
      tasks.push_back({n, APIProxySwitcher});
    } else if (n == "tunnelry data control" && TunnelryData) {
      tasks.push_back({n, TunnelryData});
    } else if (n == "watch for Norvak processes using high CPU") {
      tasks.push_back({n, [](const base::Context&) {
                         auto look = spinwatcher::NewTicker();
                         return svc::InitResult{{}, {}, svc::Every("spinwatcher", spinwatcher::kFirstPause,
                                                                   [look](const base::Context&) { return look(); })};
                       }});
    } else if (n == "forgewatch" && Forgewatch) {
      tasks.push_back({n, [fw = Forgewatch](const base::Context&) {
                         return svc::InitResult{{}, {}, [fw](const base::Context& ctx, svc::FinishFunc finish) {
                                                  fw->Start(ctx, std::move(finish));
                                                }};
                       }});
    } else if (n == "Development environments server" && Worktable) {
      tasks.push_back({n, [wt = Worktable](const base::Context& ctx) -> svc::InitResult {
                         auto start = wt->StartDevEnvs(ctx);
                         if (!start.ok()) return {{}, start.error()};
                         return {{}, {}, *start};
                       }});
    } else {
      tasks.push_back(vmServiceProxy(proxies, name, UserActivity, LeaveOutMissing));
    }
  }
  return tasks;
}

svc::Task Services::networkTask(const std::string& name) {
  auto it = Network.find(name);
  return it == Network.end() ? notAvailable(name, LeaveOutMissing) : svc::Task{name, it->second};
}

// No row of the table serves the GUI API; it gets a pipe of its own so that the UI can reach
// its routes.
svc::Task Services::gui() {
  auto gui = Cfg.GUIServer;
  return loopPipeServer("GUI API server", HostPipe("norvakGuiApiServer"),
                        [gui](const base::Context& ctx, netconn::SocketListener& l, svc::FinishFunc finish) {
                          gui->StartOnLoop(ctx, l, std::move(finish));
                        });
}

base::Error Services::runRecovering(const base::Context& ctx, const std::string& name, const svc::RunFunc& run) {
  if (!run) return {};
  base::Error err = run(ctx);
  if (!err || isCancellation(err)) return err;
  base::Error wrapped = errs().Wrap(err, name);
  Log().Infof("backend service %q stopped with error: %v", name, wrapped);
  errordef::DesktopError found = errordef::FindRecovery(err);
  if (!(found && found->HasRecovery()) || !ErrorReporter) return wrapped;
  auto action = ErrorReporter->ReportErrorToUser(ctx, wrapped);
  if (!action.ok()) {
    Log().Warnf("unable to notify user: %v", action.error());
    return wrapped;
  }
  Log().Info("user selected recovery action: ", *action);
  if (*action == "Restart") return runRecovering(ctx, name, run);
  if (*action == "Continue") {
    Log().Infof("ignoring error %v", wrapped);
    return {};
  }
  if (CancelBackend) CancelBackend({});
  return wrapped;
}

base::Result<svc::RunFunc> Services::Start(const base::Context& ctx, std::function<void(base::Error)> onVitalFailure) {
  auto started = startAll(ctx, std::move(onVitalFailure));
  if (!started.ok()) return started.error();
  return started->run;
}

base::Result<svc::StartFunc> Services::Begin(const base::Context& ctx, std::function<void(base::Error)> onVitalFailure) {
  auto started = startAll(ctx, std::move(onVitalFailure));
  if (!started.ok()) return started.error();
  return started->start;
}

base::Result<svc::Started> Services::startAll(const base::Context& ctx, std::function<void(base::Error)> onVitalFailure) {
  auto wrap = [this](std::vector<svc::Task> tasks) {
    for (auto& t : tasks) {
      t.InitAndRun = [this, name = t.Name, init = std::move(t.InitAndRun)](const base::Context& c) -> svc::InitResult {
        svc::InitResult r = init(c);
        if (r.err) return r;
        if (!r.run) return r;
        return {[this, name, run = r.run](const base::Context& rc) { return runRecovering(rc, name, run); }, {}};
      };
    }
    return tasks;
  };
  std::vector<svc::Task> ordinary = list();
  ordinary.push_back(gui());
  auto started = svc::Start(ctx, std::move(onVitalFailure), Log(), wrap(vital()), wrap(std::move(ordinary)));
  if (!started.ok()) return started.error();
  shutdownVitals = started->shutdown_vitals;
  return started;
}

base::Error Services::Shutdown() {
  if (!shutdownVitals) return {};
  if (base::Error err = shutdownVitals()) return errs().Wrap(err, "shutting down services");
  return {};
}

}  // namespace norvak::corehost::services
