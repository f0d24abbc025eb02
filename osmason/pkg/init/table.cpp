/*
 * Builds the services process's task table and the readiness events that tie its tasks together.
 * Each entry yields work to run, a start function served from the event loop, an error, or
 * nothing; Start hands the vital and ordinary lists to the supervisor. Tasks do not call one
 * another: they signal an Event when their part is done, and others wait for it, either blocking
 * through Event::Wait or without a thread through WhenReady. The metadata task fetches the host's
 * settings into one process-wide object and signals metadataReady, after which the network tasks
 * read them. Callbacks may come from other threads, so the asynchronous helpers guard their
 * handles with a mutex and break their own ownership cycles.
 */
#include "osmason/pkg/init/table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json_any.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/periodic.h"
#include "base/pool_group.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/hostsockets.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/common/container-filesystem/filesystem.h"
#include "osmason/pkg/common/diagnostics/server.h"
#include "osmason/pkg/common/image-inspector/inspector.h"
#include "osmason/pkg/common/jfs/jfs.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"
#include "osmason/pkg/common/volume-contents/volumecontents.h"
#include "osmason/pkg/init/certs.h"
#include "osmason/pkg/init/cmd/init/trim/trim.h"
#include "osmason/pkg/init/gpio/gpio.h"
#include "osmason/pkg/init/hostnetwork/hostnetwork.h"
#include "osmason/pkg/init/hostnetwork_deps.h"
#include "osmason/pkg/init/httpproxy/httpproxy.h"
#include "osmason/pkg/init/metadata/metadata.h"
#include "osmason/pkg/init/seccomp/seccomp.h"
#include "osmason/pkg/init/socks/socks.h"
#include "osmason/pkg/init/sysctl/sysctl.h"
#include "osmason/pkg/init/table_internal.h"
#include "osmason/pkg/init/udpv6csum/udpv6csum.h"
#include "osmason/pkg/init/vmstats/vmstats.h"

namespace norvak::osmason::init {

namespace table_internal {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("services"));
  return *log;
}

}  // namespace table_internal

namespace {

namespace fs = std::filesystem;
namespace sfwd = ::norvak::socketforward;
using table_internal::kGuestServices;
using table_internal::kHostServices;
using table_internal::Log;

// The shape of the backend's answer, kept apart from metadata::HostInfo. A member added here must
// also be named in the describe macro, or reflection does not see it; the same holds for the two
// structs that follow.
struct SystemInfoWire {
  std::string Os;
  std::string OsMajorVersion;
};
BOOST_DESCRIBE_STRUCT(SystemInfoWire, (), (Os, OsMajorVersion))
struct CertificatesWire {
  std::string Authorities;
  std::map<std::string, std::string> Client;
};
BOOST_DESCRIBE_STRUCT(CertificatesWire, (), (Authorities, Client))
struct TelemetryWire {
  bool SystemTelemetryEnabled = false;
  std::string UserId;
};
BOOST_DESCRIBE_STRUCT(TelemetryWire, (), (SystemTelemetryEnabled, UserId))

// The host's backend, reached through its forwarded socket in the VM once the forwarder has
// made it.
class BackendHost : public metadata::Host {
 public:
  // Making the client needs no backend yet: the socket may still be missing, and the callers that
  // fetch at start-up retry until an answer comes.
  BackendHost()
      : client_(ipc::NewClient("metadata", common::vmpaths::BackendSocket(common::vmpaths::ModeVM, ""), "BackendAPI")
                    ->WithDial(common::backendclient::DialPublished)) {
    client_->LogSkipPayload({"/app/settings/flat"});
  }
  base::Result<std::string> FlatSettingsJSON(const base::Context& ctx) override { return Raw(ctx, "/app/settings/flat"); }
  base::Result<std::string> DaemonJSON(const base::Context& ctx) override { return Raw(ctx, "/engine/daemon.json"); }
  base::Result<metadata::HostInfo> SystemInfo(const base::Context& ctx) override {
    SystemInfoWire w;
    if (auto err = Get(ctx, "/system/info", &w)) return err;
    return metadata::HostInfo{w.Os, w.OsMajorVersion};
  }
  base::Result<metadata::TelemetryConfig> Telemetry(const base::Context& ctx) override {
    TelemetryWire w;
    if (auto err = Get(ctx, "/telemetry", &w)) return err;
    return metadata::TelemetryConfig{w.SystemTelemetryEnabled, w.UserId};
  }

 private:
  // Each request gets its own limit of 300 seconds on top of the caller's context, whichever ends
  // first. The scoped cancel gives the timer back on every return.
  template <typename T>
  base::Error Get(const base::Context& ctx, const char* path, T* out) {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(300));
    base::ScopedCancel release(cancel);
    return client_->GETWithContext(c, path, out);
  }
  // The answer is decoded and encoded again, so callers get valid JSON but not necessarily the
  // host's exact bytes: spacing, for one, is not kept. An answer that is not JSON fails here and
  // not at a later reader.
  base::Result<std::string> Raw(const base::Context& ctx, const char* path) {
    base::json::Any v;
    if (auto err = Get(ctx, path, &v)) return err;
    return base::json::Marshal(v);
  }
  std::unique_ptr<ipc::Client> client_;
};

using BackendDial = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&)>;

// A connection of `dial` as the socket the IPC client speaks over: a job of `bridges` carries
// the other end of a socket pair to it until either side ends or `until` does. A job, not a
// thread: init's first calls to the backend come while the VM starts everything else, and a
// thread start per connection then costs milliseconds.
base::Result<std::unique_ptr<netconn::FdConn>> dialBridged(const base::Context& ctx, const BackendDial& dial,
                                                          base::PoolGroup& bridges, const base::Context& until) {
  // The far side is dialled before the socket pair is made, so a failed dial leaves no descriptors
  // to close.
  auto remote = dial(ctx);
  if (!remote.ok()) return remote.error();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Errno(errno);
  const netconn::Addr addr{"unix", sfwd::kBackendInitService};
  // The job owns the remote connection and fds[1], while the caller gets fds[0]. Both ends are
  // held by the job itself, so they last as long as the copying does, even after this function has
  // returned.
  bridges.Go("backend-init bridge", [channel = std::shared_ptr<netconn::Conn>(std::move(*remote)),
                                     near = std::make_shared<netconn::FdConn>(fds[1], addr, addr),
                                     until] { sfwd::ProxyStream(until, *channel, *near); });
  return platform::NewConn(fds[0], "unix", sfwd::kBackendInitService);
}

// The host's certificates as the backend hands them to init alone: the registry client keys
// among them come only over init's own service, whose connections `dial` opens.
base::Result<CertificatesWire> FetchCertificates(const base::Context& ctx, const BackendDial& dial) {
  // The order of these declarations matters, because destruction runs backwards: the client goes
  // first, then the cancel ends the bridges' context, and only then is the group destroyed. With
  // the group declared after the cancel, it would be waited for while its bridges could still be
  // running.
  base::PoolGroup bridges;
  auto [until, end_bridges] = base::WithCancel(ctx);
  base::ScopedCancel ends(end_bridges);  // before the bridges are waited for: the client may keep its connection
  // The dialler captures dial and bridges by reference, which holds because the client is local to
  // this call and is destroyed before them.
  auto client = ipc::NewClient("certs", sfwd::kBackendInitService, "BackendAPI")
                    ->WithDial([&, until = until](const base::Context& c, const std::string&) {
                      return dialBridged(c, dial, bridges, until);
                    });
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(300));
  base::ScopedCancel release(cancel);
  CertificatesWire w;
  if (auto err = client->GETWithContext(c, "/certificates", &w)) return err;
  return w;
}

// A missing interface and a file without a number give the same error, as both leave the read
// without a value.
base::Result<int> Eth0MTU() {
  std::ifstream in("/sys/class/net/eth0/mtu");
  int mtu = 0;
  if (!(in >> mtu)) return base::Error::New("Link not found");
  return mtu;
}

}  // namespace

// Made on the first call and never destroyed, so the pointer may be kept by tasks for the life of
// the process. They share this one object: the downloader writes its files through it and the
// network tasks read their settings from it.
metadata::Metadata* table_internal::ProcessMetadata() {
  static auto* md = new metadata::Metadata(std::make_shared<BackendHost>(), "", Eth0MTU);
  return md;
}

using table_internal::ProcessMetadata;

// The exchange lets just one caller close the channel, however many threads signal. The flag is
// set before the close, so a waiter woken by the close already reads true.
void Event::Signal() {
  if (!signalled_.exchange(true)) ch_.Close();
}

// Returns true once signalled and false when the context ended first. Recv returns in both cases,
// so the flag is read again afterwards; if both happened, the signal wins.
bool Event::Wait(const base::Context& ctx) {
  if (signalled_.load()) return true;
  ch_.Recv(ctx);
  return signalled_.load();
}

base::SelectCase Event::SignalCase() { return base::SelectCase::Recv(ch_); }

// False means either that d has passed or that ctx has ended; a caller that needs to tell them
// apart must look at ctx.
bool Event::WaitFor(const base::Context& ctx, base::Duration d) {
  auto [c, cancel] = base::WithTimeout(ctx, d);
  base::ScopedCancel release(cancel);
  return Wait(c);
}

// The first variable that is set and not empty wins. With NORVAK_VM_FORWARD_DIR empty and
// NORVAK_VM_DIR set to /tmp/vm the result is /tmp/vm; with neither, it is the fixed folder.
std::string ForwardDir() {
  for (const char* env : {"NORVAK_VM_FORWARD_DIR", "NORVAK_VM_DIR"}) {
    const char* dir = std::getenv(env);
    if (dir && *dir) return dir;
  }
  return "/run/forwarded-services";
}

namespace table_internal {

base::Result<services::StartFunc> StartServer(const base::Context& ctx, const std::string& path, MakeServer make) {
  return services::ListenAndStart(
      ctx, path, [make = std::move(make)](const base::Context& c, netconn::SocketListener& l, services::FinishFunc finish) {
        // The server is made when the service starts, not when its socket is set up, so a failure
        // to make it is reported through finish and not as a listening error.
        auto made = make();
        if (!made.ok()) return finish(made.error());
        // The server lives until its shutdown has called finish, which is the last it does.
        auto held = std::make_shared<std::unique_ptr<ipc::Server>>(std::move(*made));
        ipc::Server& server = **held;
        // The callback keeps the server alive and the server may keep the callback, a cycle that
        // would not end by itself. Moving the server out of held breaks it, and as a local it is
        // destroyed only after finish has returned.
        server.Start(c, l, {}, [held, finish = std::move(finish)](base::Error err) {
          std::unique_ptr<ipc::Server> last = std::move(*held);
          finish(std::move(err));
        });
      });
}

// A command that cannot be started is reported through finish at once, on the caller's own stack;
// otherwise finish is called when the child has ended. Callers must therefore be ready for finish
// to run before this function returns.
void RunFromLoop(std::shared_ptr<base::Command> cmd, std::function<void(base::Error)> finish) {
  if (auto err = cmd->Start()) return finish(err);
  // The wait owns itself and the command until the child has ended: nothing drops it before.
  struct Child {
    std::mutex mu;
    base::ChildWait exit;
  };
  auto child = std::make_shared<Child>();
  // The child may end before the assignment below is complete, with the callback on another
  // thread. The lock makes that callback wait until exit is stored; without it, it could take an
  // empty handle, and the stored one would then keep child and command alive for good.
  std::lock_guard lock(child->mu);
  child->exit = cmd->WaitAsync("child exit", [child, cmd, finish = std::move(finish)](base::Error err) {
    // The handle is moved out under the lock and let go outside it, which also ends the cycle
    // between child and its callback.
    base::ChildWait exit;
    {
      std::lock_guard lock(child->mu);
      exit = std::move(child->exit);
    }
    exit.Reset();  // its own: it just lets go
    auto done = finish;
    done(std::move(err));
  });
}

}  // namespace table_internal

Services::Services(std::function<void()> stop, platform::kernel::Kernel& k) : stop_(std::move(stop)), kernel_(k) {
  // Both tests must hold: a plain file of that name does not make this WSL 2.
  isWSL2 = ::access("/mnt/host", F_OK) == 0 && fs::is_directory("/mnt/host");
}

std::vector<services::Task> Services::ListVital() {
  return {
      {"Logging", [this](const base::Context& c) { return startMemlogd(c); }},
      {"Socket forwarder", [this](const base::Context& c) { return startSocketForward(c); }},
      {"getty", [](const base::Context& c) { return gpio::startGetty(c); }},
      {"control server", [this](const base::Context& c) { return startControlServer(c); }},
  };
}

// Each caller gets its own copy, but the copies point back to this object, which must outlive the
// tasks using them. Asking for the CIDR blocks until the metadata has been written; if the context
// ends first, its error is returned.
network::ServicesNamespace Services::servicesNS() {
  network::ServicesNamespace ns;
  ns.ipv6Supported = network::ipv6Supported();
  ns.tunnelryCIDR = [this](const base::Context& ctx) -> base::Result<std::string> {
    // The settings are there once the downloader has fetched them from the host.
    if (!metadataReady.Wait(ctx)) return ctx.Err();
    auto s = ProcessMetadata()->GetSettings(ctx);
    if (!s.ok()) return s.error();
    return s->TunnelryCIDR;
  };
  return ns;
}

namespace {

// A guest service's IPC server on its socket, served from the event loop.
services::InitResult serveGuestFromLoop(const base::Context& c, const std::string& path, table_internal::MakeServer make) {
  auto started = table_internal::StartServer(c, path, std::move(make));
  if (!started) return {nullptr, base::Wrap(started.error(), base::Sprintf("listening on %s", path))};
  return {nullptr, {}, *started};
}

}  // namespace

// The members of an InitResult are, in order, the function to run, the initialisation error and
// the start function for the loop. An empty result means there is nothing to do on this VM, as for
// trim on the local one. Many closures hold this, so the Services object must outlive the tasks.
std::vector<services::Task> Services::List() {
  return {
      {"pl061", [](const base::Context& c) { return gpio::startGPIOShutdownWatcher(c); }},
      {"sysctl", [this](const base::Context& c) { return startSysctl(c); }},
      {"norvakd", [this](const base::Context& c) { return startNorvakd(c); }},
      {"pause/unpause", [this](const base::Context& c) { return startPauseUnpause(c); }},
      {"disk", [this](const base::Context& c) { return startDisk(c); }},
      {"swap", [this](const base::Context& c) { return startSwap(c); }},
      {"metadata downloader", [this](const base::Context& c) { return startMetadataDownload(c); }},
      {"services namespace", [this](const base::Context& c) { return network::startServicesNamespace(c, servicesNS()); }},
      {"virtio-net", [this](const base::Context& c) { return startVirtioNet(c); }},
      {"TAP AF_VSOCK", [this](const base::Context& c) { return startTapVsock(c); }},
      {"http proxy",
       [this](const base::Context& c) {
         return httpproxy::startHTTPProxy(c, servicesNS(), httpproxy::GuestSocketDialer("/run/host-services"));
       }},
      {"DNS",
       [this](const base::Context& c) {
         return dns::startDNS(c, servicesNS(), "/run/host-services", 53,
                              [this](const base::Context& ctx, dns::Handler* system) { return registryAllowList(ctx, system); });
       }},
      {"kernel modules",
       [this](const base::Context&) {
         // The loader knows nothing of Services: it gets two callbacks, and what it signals here
         // is what WhenReady and the other waiters see.
         return sysctl::LoadKernelModules(kernel_, isWSL2, {[this] { fakeownerLoaded.Signal(); },
                                                            [this] { selfownerLoaded.Signal(); }});
       }},
      {"binfmt", [this](const base::Context& c) { return startBinfmt(c); }},
      {"host network",
       [this](const base::Context&) -> services::InitResult {
         return {[this](const base::Context& ctx) -> base::Error {
                   // The client is made when the task runs and is shared by the closures, so it
                   // lasts as long as any of them is kept.
                   std::shared_ptr<backend::Client> client = common::backendclient::New("host-networking");
                   hostnetwork::Deps d;
                   d.ready = [this](const base::Context& c) { return metadataReady.Wait(c); };
                   // The setting is asked for when hostnetwork calls this, not when the table is
                   // built, when it may not have been fetched yet.
                   d.enabled = [](const base::Context& c) -> base::Result<bool> {
                     auto s = ProcessMetadata()->GetSettings(c);
                     if (!s.ok()) return s.error();
                     return s->HostNetworkingEnabled;
                   };
                   d.flushVolatile = [client](const base::Context& c) { return client->FlushVolatile(c); };
                   d.notify = [client](const base::Context& c, const std::string& m, const std::string& type) {
                     return client->PostToNotificationCenter(c, backend::registry::Message{m, type});
                   };
                   d.loadBPF = [client](const base::Context& c) -> base::Error {
                     auto cidr = [](const base::Context& sc) -> base::Result<std::string> {
                       auto s = ProcessMetadata()->GetSettings(sc);
                       if (!s.ok()) return s.error();
                       return s->TunnelryCIDR;
                     };
                     return hostnetwork::LoadBPF(c, hostNetworkLoadDeps(client, cidr));
                   };
                   return hostnetwork::Run(ctx, d);
                 },
                 {}};
       }},
      {"UDPv6 checksum",
       [](const base::Context&) -> services::InitResult {
         return {[](const base::Context&) -> base::Error {
                   // Never fails the VM: the checksum program is a help, not a need.
                   if (auto err = udpv6csum::Run()) {
                     Log().Warnf("failed to start non-vital service 'udpv6csum': %v. Ignoring...", err);
                   }
                   return {};
                 },
                 {}};
       }},
      {"kernel logger", [this](const base::Context& c) { return startKernelLogger(c); }},
      {"bpf mmap", [this](const base::Context& c) { return startBPFmmap(c); }},
      {"fs", [this](const base::Context& c) { return startFS(c); }},
      {"time", [this](const base::Context& c) { return startTime(c); }},
      {"trim",
       [this](const base::Context&) -> services::InitResult {
         if (kernel_.Local()) {
           // Its data folders are this machine's: a trim there would discard this machine's disk.
           Log().Info("trim: the local VM's data lives on this machine's disks; nothing is trimmed");
           return {};
         }
         return {trim::Run, {}};
       }},
      {"tunnelry-forwarder", [this](const base::Context& c) { return startTunnelryForwarder(c); }},
      {"socks",
       [this](const base::Context& c) {
         // The task gets its needs as functions: a wait for the metadata, a reader for the port,
         // and the backend calls to open and close a forward. Expose and unexpose share one
         // client, kept alive by both closures.
         socks::Task t;
         t.metadataReady = [this](const base::Context& ctx) { return metadataReady.Wait(ctx); };
         t.settingsPort = [](const base::Context& ctx) -> base::Result<int64_t> {
           auto s = ProcessMetadata()->GetSettings(ctx);
           if (!s.ok()) return s.error();
           return s->SocksProxyPort;
         };
         std::shared_ptr<backend::Client> client = common::backendclient::New("socks");
         t.expose = [client](const base::Context& ctx, const backend::ports::PortForward& f) {
           return client->Expose(ctx, f);
         };
         t.unexpose = [client](const base::Context& ctx, const backend::ports::PortForward& f) {
           return client->Unexpose(ctx, f);
         };
         return socks::startSOCKS(c, std::move(t));
       }},
      {"stats",
       [](const base::Context& c) {
         return serveGuestFromLoop(c, common::vmpaths::GuestServiceSocket(common::vmpaths::ModeVM, "", "stats.sock"),
                                   [] { return vmstats::NewServer(); });
       }},
      {"volume contents",
       [](const base::Context& c) {
         // This folder in every mode: corehost forwards its pipe to this very path.
         return serveGuestFromLoop(c, std::string(common::vmpaths::kGuestServices) + "/volume-contents.sock",
                                   [] { return common::volumecontents::NewServer(); });
       }},
      {"container filesystem",
       [](const base::Context& c) {
         return serveGuestFromLoop(c, std::string(common::vmpaths::kGuestServices) + "/container-filesystem.sock",
                                   [] { return common::containerfs::NewServer(); });
       }},
      {"image inspector",
       [](const base::Context& c) {
         return serveGuestFromLoop(c, std::string(common::vmpaths::kGuestServices) + "/image-inspector.sock",
                                   [] { return common::imageinspector::NewServer(); });
       }},
      {"jfs",
       [this](const base::Context& c) -> services::InitResult {
         const std::string path = std::string(common::vmpaths::kGuestServices) + "/jfs.sock";
         // The socket is listening before the disk is ready, so only the serving is delayed. The
         // listener is captured by reference, so this relies on it staying in place until finish
         // has been called.
         auto start = services::ListenAndStart(
             c, path, [this](const base::Context& ctx, netconn::SocketListener& l, services::FinishFunc finish) {
               // The store is on the data disk, there once the disk is ready.
               startWhenReady(ctx, std::move(finish), [ctx, &l](services::FinishFunc done) {
                 common::jfs::Start(ctx, l, {}, std::move(done));
               });
             });
         if (!start) return {nullptr, base::Wrap(start.error(), base::Sprintf("listening on %s", path))};
         return {nullptr, {}, *start};
       }},
      {"oom tracer", [this](const base::Context& c) { return startOOMTracer(c); }},
      {"diagnostics",
       [this](const base::Context& c) {
         // This folder in every mode: corehost forwards its pipe to this very path.
         return serveGuestFromLoop(c, std::string(common::vmpaths::kGuestServices) + "/" + common::diagnostics::kSocketName,
                                   [this] { return common::diagnostics::NewServer({&kernel_, {}}); });
       }},
      {"devenv", [this](const base::Context& c) { return startDevEnv(c); }},
      {"seccomp",
       [this](const base::Context&) -> services::InitResult {
         if (!isWSL2) return {};
         // The blocklist is applied while the table is being initialised, not in a task, so its
         // failure counts as an initialisation error.
         return {nullptr, seccomp::ApplyBlocklist()};
       }},
      {"vsock", [this](const base::Context& c) { return startVsock(c); }},
      {"certs", [this](const base::Context& c) { return installCertificates(c); }},
  };
}

// A failure passed to the callback cancels the whole run, with "running vital services" put before
// its cause. The function returned is the services' run, which the caller still has to call.
base::Result<services::RunFunc> Services::Start(const base::Context& ctx, const base::CancelCauseFunc& cancel) {
  auto started = services::Start(
      ctx, [cancel](base::Error err) { cancel(base::Wrap(err, "running vital services")); }, logger::Component("init"),
      ListVital(), List());
  if (!started) return started.error();
  // The vital tasks are never stopped: they run until the process ends, the log ring and the
  // control server through the power-off. Holding the supervisor for the process's life keeps
  // it from stopping them when the services' run is over.
  static auto* held = new std::vector<services::Started>;
  held->push_back(*started);
  return started->run;
}

// The events a readiness wait needs, with the labels its log lines use. fakeownerLoaded is not
// among them, so a wait ends without it. The pointers lead into this object, which must outlive
// any wait.
std::vector<Services::Readiness> Services::readinessEvents() {
  return {{"disk", &diskReady}, {"metadata", &metadataReady}, {"fs", &fsReady},       {"eth0", &eth0Ready},
          {"time", &timeReady}, {"vsock", &vsockReady},       {"selfowner", &selfownerLoaded}};
}

namespace {

// Drops the signalled events from left, telling of each.
void DropReady(std::vector<Services::Readiness>& left) {
  std::erase_if(left, [](const Services::Readiness& w) {
    if (w.ev->Signalled()) Log().Infof("%s is ready", w.label);
    return w.ev->Signalled();
  });
}

void WarnWaiting(const std::vector<Services::Readiness>& left) {
  for (const auto& w : left) Log().Warnf("still waiting for %s to be ready after 10s", w.label);
}

}  // namespace

// Shared by the handle and the watch's callback, so that either may go first. mu guards both the
// list, which the watch shortens and the warning reads, and the warning's own handle.
struct ReadinessWait::State {
  std::mutex mu;
  std::vector<Services::Readiness> left;
  base::Periodic warn;

  // Its callback may be the caller: it then just never runs again.
  void StopWarning() {
    // Taken out under the lock but reset after it: the warning's callback locks mu too, so ending
    // it with mu held could leave the two waiting for each other. A second call finds nothing left
    // to stop.
    base::Periodic last;
    {
      std::lock_guard lock(mu);
      last = std::move(warn);
    }
    last.Reset();
  }
};

ReadinessWait& ReadinessWait::operator=(ReadinessWait&& other) noexcept {
  if (this != &other) {
    // The wait held so far is ended before the new one is taken over; otherwise its warning and
    // callback would be left to the members' own assignment.
    Reset();
    st_ = std::move(other.st_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

void ReadinessWait::Reset() {
  // The watch goes first, so that ready is no longer to come, and then the warning. Moving the
  // state out makes a second Reset, or one on an empty handle, do nothing more.
  watch_.Reset();
  if (auto st = std::move(st_)) st->StopWarning();
}

// Calls ready once, with no error when the listed events have all come or with the context's error
// when that ends first. The returned handle must be kept, since letting it go gives the wait up. A
// warning repeats every period until then, and no thread is held.
ReadinessWait Services::WhenReady(const base::Context& ctx, std::function<void(base::Error)> ready, base::Duration every) {
  auto st = std::make_shared<ReadinessWait::State>();
  st->left = readinessEvents();
  std::vector<base::detail::ChannelBase*> watched;
  for (const Readiness& w : st->left) watched.push_back(w.ev->Watched());
  ReadinessWait wait;
  {
    std::lock_guard lock(st->mu);
    // The callback gets a bare pointer because the state owns the Periodic; a shared one would
    // make the state keep itself alive. The lock is held across the assignment, so a first tick
    // cannot run before warn is stored.
    st->warn = base::Periodic("readiness warning", every, [st = st.get(), every] {
      std::lock_guard lock(st->mu);
      WarnWaiting(st->left);
      return every;
    });
  }
  wait.st_ = st;
  wait.watch_ = base::ChannelWatch("readiness wait", ctx, std::move(watched), [st, ctx, ready = std::move(ready)] {
    base::Error err;
    {
      std::lock_guard lock(st->mu);
      DropReady(st->left);
      // With six of the seven events signalled, one entry is left and the watch goes on unless the
      // context is done. If the last event and the end of the context come together, the list is
      // empty and the result is success.
      if (!st->left.empty() && !ctx.IsDone()) return base::ChannelWatch::kWait;
      if (!st->left.empty()) err = ctx.Err();
    }
    // Called after the lock is released: StopWarning takes mu itself, which is not recursive, and
    // ready may run code of its own that drops this wait.
    st->StopWarning();
    ready(err);
    return base::ChannelWatch::kEnd;
  });
  return wait;
}

// Runs then once the VM is ready and passes finish on to it, so from that point then is
// responsible for calling finish. If the wait fails, then is not called and finish is called here.
void Services::startWhenReady(const base::Context& ctx, services::FinishFunc finish,
                              std::function<void(services::FinishFunc)> then) {
  struct Waiting {
    std::mutex mu;
    ReadinessWait ready;
  };
  auto waiting = std::make_shared<Waiting>();
  // The callback may come on another thread before the handle is stored. It needs this lock for
  // its reset, so it cannot reset an empty handle and leave the real one holding waiting in a
  // cycle.
  std::lock_guard lock(waiting->mu);
  waiting->ready = WhenReady(ctx, [ctx, waiting, finish = std::move(finish), then = std::move(then)](base::Error err) {
    {
      // Called from its own callback: it just never runs again.
      std::lock_guard lock(waiting->mu);
      waiting->ready.Reset();
    }
    // The end of the context is the normal end of the services, so it is reported as no error;
    // another error is passed on as it is.
    if (err) return finish(ctx.IsDone() ? base::Error() : err);
    then(finish);
  });
}

services::InitResult Services::installCertificates(const base::Context&) {
  // A channel opened in this process, on the forwarding session's link: no process of the VM
  // reaches the service through a socket. The local VM finds the host's services in its
  // forwarding folder instead, as the TAP link does.
  BackendDial dial = [](const base::Context& c) { return sfwd::DialRemote(c, sfwd::kBackendInitService); };
  if (kernel_.Local() && !linkedToHost()) {
    // With neither variable set, the path is the service's name plus .sock in
    // /run/forwarded-services. It is worked out once, here, while the dialling is repeated for
    // each attempt.
    dial = [path = ForwardDir() + "/" + sfwd::kBackendInitService + ".sock"](
               const base::Context& c) -> base::Result<std::unique_ptr<netconn::Conn>> {
      auto conn = platform::DialUnix(c, path);
      if (!conn.ok()) return conn.error();
      return std::unique_ptr<netconn::Conn>(std::move(*conn));
    };
  }
  return {[dial](const base::Context& ctx) -> base::Error {
            // A placeholder, since a Result must hold something; the loop condition replaces it
            // before it is looked at.
            base::Result<CertificatesWire> certs = base::Error::New("not fetched");
            // The backend may not be reachable yet when the VM starts: ask again until it is.
            while (!(certs = FetchCertificates(ctx, dial))) {
              Log().Warnf("fetching TLS certs failed, trying again: %v", certs.error());
              // True means the context ended during the two seconds, and the task then stops
              // without an error. Otherwise the fetch is tried again, with no limit on the
              // attempts.
              if (ctx.WaitFor(std::chrono::seconds(2))) return {};
            }
            // Only the fetch is repeated. A failure to write ends the task with its error, and if
            // merging the authorities fails, the client certificates are already in place.
            if (auto err = WriteClientCertificates("/etc/norvak/certs.d", certs->Client)) {
              return base::Wrap(err, "writing client certs");
            }
            const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
            if (auto err = MergeAuthorities(bundle, certs->Authorities)) {
              return base::Wrap(err, base::Sprintf("merging host and Linux certs %s", bundle));
            }
            Log().Info("installed TLS certificates");
            return {};
          },
          {}};
}

services::InitResult Services::startMetadataDownload(const base::Context&) {
  auto* md = ProcessMetadata();
  return {[this, md](const base::Context& ctx) -> base::Error {
            // The backend may not be reachable yet when the VM starts: ask again until it is.
            while (true) {
              // The daemon's file is written only after the run configuration has succeeded, and a
              // failure of either repeats both, so the two writes must bear being done again.
              base::Error err = md->WriteRunConfig(ctx, isWSL2);
              if (!err) err = md->WriteDaemonJSON(ctx, isWSL2);
              if (!err) {
                // Signalled only after both files are written, since the waiting tasks, such as
                // socks and the host network, go straight on to read the settings. If the context
                // ends first the event stays unsignalled, and those waits end with their own
                // contexts.
                metadataReady.Signal();
                return {};
              }
              Log().Warnf("writing the run configuration failed, trying again: %v", err);
              if (ctx.WaitFor(std::chrono::seconds(2))) return {};
            }
          },
          {}};
}

}  // namespace norvak::osmason::init
