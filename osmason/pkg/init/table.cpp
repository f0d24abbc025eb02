#include "osmason/pkg/init/table.h"
#include "osmason/pkg/init/vmstats/vmstats.h"
#include "osmason/pkg/common/volume-contents/volumecontents.h"
#include "osmason/pkg/common/container-filesystem/filesystem.h"
#include "osmason/pkg/common/jfs/jfs.h"
#include "osmason/pkg/common/image-inspector/inspector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/logger/formatter.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/common/engine/engine.h"
#include "osmason/pkg/common/logging/logging.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"
#include "base/json_any.h"
#include "common/pkg/ipc/client.h"
#include "osmason/pkg/init/certs.h"
#include "osmason/pkg/init/cmd/init/trim/trim.h"
#include "osmason/pkg/init/control/control.h"
#include "osmason/pkg/init/disk/disk.h"
#include "osmason/pkg/init/fs/task.h"
#include "osmason/pkg/init/kmsg.h"
#include "osmason/pkg/init/metadata/metadata.h"
#include "osmason/pkg/init/dns/bpf.h"
#include "osmason/pkg/init/dns/task.h"
#include "osmason/pkg/init/dns/leases/leases.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "osmason/pkg/init/httpproxy/httpproxy.h"
#include "osmason/pkg/init/network/ethconfig.h"
#include "osmason/pkg/init/network/servicesns.h"
#include "osmason/pkg/init/tap/tap.h"
#include "osmason/pkg/init/udpv6csum/udpv6csum.h"
#include "osmason/pkg/init/socks/socks.h"
#include "osmason/pkg/init/hostnetwork/hostnetwork.h"
#include "osmason/pkg/init/hostnetwork_deps.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"
#include "osmason/pkg/common/diagnostics/server.h"
#include "osmason/pkg/init/procd/procd.h"
#include "osmason/pkg/init/gpio/gpio.h"
#include "osmason/pkg/init/pkg/binfmt/binfmt.h"
#include "osmason/pkg/init/seccomp/seccomp.h"
#include "osmason/pkg/init/sysctl/sysctl.h"
#include "osmason/pkg/init/clock/clock.h"
#include "osmason/pkg/init/locallink.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/init/socketforwarder/socketforwarder.h"
#include "osmason/pkg/init/ebpf/mmap.h"
#include "osmason/pkg/init/oomtracer/oomtracer.h"
#include "osmason/pkg/init/vsock/vsock.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::osmason::init {

namespace {

namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("services"));
  return *log;
}

std::atomic<memlogd::Memlogd*> g_ring{nullptr};

constexpr const char* kGuestServices = "/run/guest-services";
constexpr const char* kHostServices = "/run/host-services";
constexpr const char* kQuerySocket = "/run/guest-services/memlogdq.sock";

// Each line init logs goes to the ring's socket pair, then to standard error.
class TeeWriter : public logger::Writer {
 public:
  explicit TeeWriter(int fd) : fd_(fd) {}
  ~TeeWriter() override { ::close(fd_); }
  base::Partial<size_t> Write(std::string_view p) override {
    std::string_view rest = p;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the ring is gone: standard error still gets the line
      rest.remove_prefix(n);
    }
    return logger::Stderr()->Write(p);
  }

 private:
  int fd_;
};

base::Result<int> BindDatagram(const std::string& path) {
  ::unlink(path.c_str());
  int d = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (d < 0) return base::Wrap(base::Errno(errno), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(d);
    return base::Errno(e);
  }
  return d;
}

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

// The host's backend, reached through its forwarded socket in the VM.
class BackendHost : public metadata::Host {
 public:
  BackendHost()
      : client_(ipc::NewClient("metadata", common::vmpaths::BackendSocket(common::vmpaths::ModeVM, ""), "BackendAPI")
                    ->WithDial([](const base::Context& c, const std::string& a) { return platform::DialUnix(c, a); })) {
    client_->LogSkipPayload({"/app/settings/flat"});
  }
  base::Result<std::string> FlatSettingsJSON(const base::Context& ctx) override { return Raw(ctx, "/app/settings/flat"); }
  base::Result<std::string> DaemonJSON(const base::Context& ctx) override { return Raw(ctx, "/engine/daemon.json"); }
  base::Result<metadata::HostInfo> SystemInfo(const base::Context& ctx) override {
    SystemInfoWire w;
    if (auto err = Get(ctx, "/system/info", &w)) return err;
    return metadata::HostInfo{w.Os, w.OsMajorVersion};
  }
  base::Result<CertificatesWire> Certificates(const base::Context& ctx) {
    CertificatesWire w;
    if (auto err = Get(ctx, "/certificates", &w)) return err;
    return w;
  }
  base::Result<metadata::TelemetryConfig> Telemetry(const base::Context& ctx) override {
    TelemetryWire w;
    if (auto err = Get(ctx, "/telemetry", &w)) return err;
    return metadata::TelemetryConfig{w.SystemTelemetryEnabled, w.UserId};
  }

 private:
  template <typename T>
  base::Error Get(const base::Context& ctx, const char* path, T* out) {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(300));
    base::ScopedCancel release(cancel);
    return client_->GETWithContext(c, path, out);
  }
  base::Result<std::string> Raw(const base::Context& ctx, const char* path) {
    base::json::Any v;
    if (auto err = Get(ctx, path, &v)) return err;
    return base::json::Marshal(v);
  }
  std::unique_ptr<ipc::Client> client_;
};

struct ProxyLockWire {
  int64_t timeout = 0;  // nanoseconds
};
BOOST_DESCRIBE_STRUCT(ProxyLockWire, (), (timeout))

// The host's engine API proxy lock, through the backend.
class BackendLock : public procd::ProxyLock {
 public:
  BackendLock()
      : client_(ipc::NewClient("pause/unpause", common::vmpaths::BackendSocket(common::vmpaths::ModeVM, ""), "BackendAPI",
                               {ipc::WithPingDisabled()})
                    ->WithDial([](const base::Context& c, const std::string& a) { return platform::DialUnix(c, a); })) {}
  base::Error LockProxy(const base::Context& ctx, base::Duration timeout) override {
    // A lock that arrives later than it lasts is of no use: the call gets the lock's time too.
    auto [c, cancel] = base::WithTimeout(ctx, timeout);
    base::ScopedCancel release(cancel);
    return client_->POSTWithContext(c, "/proxy/lock", ProxyLockWire{timeout.count()});
  }
  base::Error UnlockProxy(const base::Context& ctx) override {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
    base::ScopedCancel release(cancel);
    return client_->POSTWithContext(c, "/proxy/unlock", nullptr);
  }

 private:
  std::unique_ptr<ipc::Client> client_;
};

base::Result<int> Eth0MTU() {
  std::ifstream in("/sys/class/net/eth0/mtu");
  int mtu = 0;
  if (!(in >> mtu)) return base::Error::New("Link not found");
  return mtu;
}

// A listening socket's descriptor, closed with its owner.
struct ListeningSocket {
  explicit ListeningSocket(int d) : fd(d) {}
  ListeningSocket(ListeningSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Listens on path, replacing whatever file (a stale socket, a link) lies there.
base::Result<int> ListenUnixFd(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Errorf("creating %s: %v", fs::path(path).parent_path().string(), base::Error::New(ec.message()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("socket path %s too long", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int d = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d < 0) return base::Errno(errno);
  if (::bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(d, SOMAXCONN) != 0) {
    int e = errno;
    ::close(d);
    return base::Errno(e);
  }
  return d;
}

// The VM image's engine start script; the local VM's launcher names the one that stands for
// its image.
std::string EngineStartScript() {
  const char* s = std::getenv("NORVAK_ENGINE_START_SCRIPT");
  return s && *s ? s : "/usr/local/bin/start-norvak";
}

services::InitResult Missing(const std::string& name) {
  Log().Infof("%s: not part of this build; nothing runs", name);
  return {};
}

// The process's settings.
metadata::Metadata* ProcessMetadata() {
  static auto* md = new metadata::Metadata(std::make_shared<BackendHost>(), "", Eth0MTU);
  return md;
}

}  // namespace

void Event::Signal() {
  if (!signalled_.exchange(true)) ch_.Close();
}

bool Event::Wait(const base::Context& ctx) {
  if (signalled_.load()) return true;
  ch_.Recv(ctx);
  return signalled_.load();
}

bool Event::WaitFor(const base::Context& ctx, base::Duration d) {
  auto [c, cancel] = base::WithTimeout(ctx, d);
  base::ScopedCancel release(cancel);
  return Wait(c);
}

std::string ForwardDir() {
  for (const char* env : {"NORVAK_VM_FORWARD_DIR", "NORVAK_VM_DIR"}) {
    const char* dir = std::getenv(env);
    if (dir && *dir) return dir;
  }
  return "/run/forwarded-services";
}

base::Result<services::RunFunc> ForwardAndRun(const base::Context& ctx, const std::string& name,
                                              services::ServeFunc serve) {
  std::string path = ForwardDir() + "/" + name + ".sock";
  auto run = services::ListenAndRun(ctx, path, std::move(serve));
  if (!run) return base::Wrap(run.error(), base::Sprintf("socket forwarding on %s", name));
  return run;
}

memlogd::Memlogd* Ring() { return g_ring.load(); }

Services::Services(std::function<void()> stop, platform::kernel::Kernel& k) : stop_(std::move(stop)), kernel_(k) {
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

// A guest service's IPC server on its socket, for as long as the task's context lasts.
services::InitResult serveGuest(const base::Context& c, const std::string& path, services::ServeFunc run) {
  auto started = services::ListenAndRun(c, path, std::move(run));
  if (!started) return {nullptr, base::Wrap(started.error(), base::Sprintf("listening on %s", path))};
  return {*started, {}};
}

}  // namespace

std::vector<services::Task> Services::List() {
  auto missing = [](const char* name) {
    return services::Task{name, [name](const base::Context&) { return Missing(name); }};
  };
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
         return sysctl::LoadKernelModules(kernel_, isWSL2, {[this] { fakeownerLoaded.Signal(); },
                                                            [this] { selfownerLoaded.Signal(); }});
       }},
      {"binfmt", [this](const base::Context& c) { return startBinfmt(c); }},
      {"host network",
       [this](const base::Context&) -> services::InitResult {
         return {[this](const base::Context& ctx) -> base::Error {
                   std::shared_ptr<backend::Client> client = common::backendclient::New("host-networking");
                   hostnetwork::Deps d;
                   d.ready = [this](const base::Context& c) { return metadataReady.Wait(c); };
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
         return serveGuest(c, common::vmpaths::GuestServiceSocket(common::vmpaths::ModeVM, "", "stats.sock"),
                           [](const base::Context& ctx, platform::Listener& l) { return vmstats::Run(ctx, l); });
       }},
      {"volume contents",
       [](const base::Context& c) {
         // This folder in every mode: corehost forwards its pipe to this very path.
         return serveGuest(c, std::string(common::vmpaths::kGuestServices) + "/volume-contents.sock",
                           [](const base::Context& ctx, platform::Listener& l) {
                             return common::volumecontents::Run(ctx, l);
                           });
       }},
      {"container filesystem",
       [](const base::Context& c) {
         return serveGuest(c, std::string(common::vmpaths::kGuestServices) + "/container-filesystem.sock",
                           [](const base::Context& ctx, platform::Listener& l) { return common::containerfs::Run(ctx, l); });
       }},
      {"image inspector",
       [](const base::Context& c) {
         return serveGuest(c, std::string(common::vmpaths::kGuestServices) + "/image-inspector.sock",
                           [](const base::Context& ctx, platform::Listener& l) { return common::imageinspector::Run(ctx, l); });
       }},
      {"jfs",
       [this](const base::Context& c) {
         return serveGuest(c, std::string(common::vmpaths::kGuestServices) + "/jfs.sock",
                           [this](const base::Context& ctx, platform::Listener& l) -> base::Error {
                             // The store is on the data disk, there once the disk is ready.
                             if (auto err = WaitReadiness(ctx)) return ctx.IsDone() ? base::Error() : err;
                             return common::jfs::Run(ctx, l);
                           });
       }},
      {"oom tracer", [this](const base::Context& c) { return startOOMTracer(c); }},
      {"diagnostics",
       [this](const base::Context& c) {
         // This folder in every mode: corehost forwards its pipe to this very path.
         return serveGuest(c, std::string(common::vmpaths::kGuestServices) + "/" + common::diagnostics::kSocketName,
                           [this](const base::Context& ctx, platform::Listener& l) {
                             return common::diagnostics::RunServer(ctx, l, {&kernel_, {}});
                           });
       }},
      missing("devenv"),
      {"seccomp",
       [this](const base::Context&) -> services::InitResult {
         if (!isWSL2) return {};
         return {nullptr, seccomp::ApplyBlocklist()};
       }},
      {"vsock", [this](const base::Context& c) { return startVsock(c); }},
      {"certs", [this](const base::Context& c) { return installCertificates(c); }},
  };
}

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

base::Error Services::WaitReadiness(const base::Context& ctx, base::Duration every) {
  struct Wait {
    const char* label;
    Event* ev;
  };
  std::vector<Wait> waits = {{"disk", &diskReady}, {"metadata", &metadataReady}, {"fs", &fsReady},
                             {"eth0", &eth0Ready}, {"time", &timeReady},         {"vsock", &vsockReady},
                             {"selfowner", &selfownerLoaded}};
  std::mutex m;
  std::condition_variable done;
  size_t left = waits.size();
  base::Error first;
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::ScopedCancel release(cancel);
  {
    base::TaskGroup group(wctx);
    for (const auto& w : waits) {
      group.Go(std::string("wait ") + w.label, [&, w](const base::Context& c) {
        base::Error err;
        while (!w.ev->WaitFor(c, every)) {
          if (c.IsDone()) {
            err = c.Err();
            break;
          }
          Log().Warnf("still waiting for %s to be ready after 10s", w.label);
        }
        if (!err) Log().Infof("%s is ready", w.label);
        std::lock_guard lock(m);
        if (err && !first) first = err;
        if (--left == 0) done.notify_one();
      });
    }
    std::unique_lock lock(m);
    done.wait(lock, [&] { return left == 0; });
  }
  return first;
}

services::InitResult Services::startMemlogd(const base::Context&) {
  std::error_code ec;
  fs::create_directories(kGuestServices, ec);
  if (ec) return {nullptr, base::Errorf("creating %s: %v", kGuestServices, base::Error::New(ec.message()))};
  auto query = services::ListenUnix(base::Context::Background(), kQuerySocket);
  if (!query) return {nullptr, base::Wrap(query.error(), base::Sprintf("listening on %s", kQuerySocket))};
  fs::create_directories("/var/run", ec);
  if (ec) return {nullptr, base::Errorf("creating %s: %v", "/var/run", base::Error::New(ec.message()))};
  std::string ext(common::logging::kExternalLoggingSocket);
  auto d = BindDatagram(ext);
  if (!d) return {nullptr, base::Wrap(d.error(), base::Sprintf("listening on %s", ext))};
  static auto* ring = new memlogd::Memlogd(*d, std::move(*query));  // lives until the process ends
  g_ring = ring;
  auto pair = common::logging::LoggingSocketpair();
  if (!pair) return {nullptr, base::Wrap(pair.error(), "creating socketpair for logging")};
  logger::ProcessLogger()->SetOutput(std::make_shared<TeeWriter>(pair->first));
  int read_end = pair->second;
  return {[read_end](const base::Context& ctx) -> base::Error {
            base::Error ring_err, read_err;
            {
              base::Task reader("init log", [&] { read_err = ring->ReadLogsFromFD(ctx, read_end, "init"); });
              ring_err = ring->Run(ctx);
            }
            return ring_err ? ring_err : read_err;
          },
          {}};
}

services::InitResult Services::startSocketForward(const base::Context& ctx) {
  // A link to the host handed over or named on the kernel command line is served by the
  // forwarding session.
  bool linked = isWSL2;
  if (!linked) {
    std::ifstream in("/proc/cmdline");
    std::string line;
    std::getline(in, line);
    auto u = socketforwarder::parseSocketforward(line);
    linked = u.ok() && u->has_value();
  }
  if (linked) {
    socketforwarder::Config cfg;
    cfg.isWSL2 = isWSL2;
    return socketforwarder::startSocketForward(ctx, cfg);
  }
  // The local VM's forwarding: each forwarded service is a Unix socket of its own in the
  // forwarding folder, which the launcher makes reachable from the host. The host serves its
  // services there under their own names; the guest services the host calls are relayed
  // there from their sockets in the VM.
  std::error_code ec;
  fs::create_directories(ForwardDir(), ec);
  if (ec) return {nullptr, base::Errorf("creating %s: %v", ForwardDir(), base::Error::New(ec.message()))};
  ::chmod(ForwardDir().c_str(), 0700);
  if (!fs::exists(fs::symlink_status(kHostServices))) {
    fs::create_directory_symlink(ForwardDir(), kHostServices, ec);
    if (ec) return {nullptr, base::Errorf("linking %s: %v", kHostServices, base::Error::New(ec.message()))};
  }
  struct Relay {
    std::shared_ptr<lifecycle::CloseAllListener> l;
    std::string upstream;
  };
  auto relays = std::make_shared<std::vector<Relay>>();
  // The lifecycle API, the VM end of the host's engine connection under the name the host's
  // engine socket has, and the Event service through which the host's watcher reports
  // changes of shared folders.
  for (auto [name, guest] : {std::pair<const char*, const char*>{"lifecycle-server", "lifecycle-server.sock"},
                             {"engine", "norvak.proxy.sock"},
                             {"filesystem-event", "filesystem-event.sock"}}) {
    std::string path = ForwardDir() + "/" + name + ".sock";
    auto l = platform::ListenUnix(path, 0600, platform::AllowUIDs({}));
    if (!l) return {nullptr, base::Wrap(l.error(), base::Sprintf("listening on %s", path))};
    relays->push_back({std::make_shared<lifecycle::CloseAllListener>(std::move(*l)),
                       std::string(kGuestServices) + "/" + guest});
  }
  return {[relays](const base::Context& c) -> base::Error {
            base::ErrGroup group(c);
            for (const auto& r : *relays) {
              group.Go([&group, r]() -> base::Error {
                auto err = lifecycle::RunRelay(group.context(), r.l, r.upstream);
                return base::Is(err, base::ErrCanceled) ? base::Error() : err;
              });
            }
            return group.Wait();
          },
          {}};
}

services::InitResult Services::startControlServer(const base::Context& ctx) {
  auto run = ForwardAndRun(ctx, "control-init", [this](const base::Context& c, platform::Listener& l) {
    return control::Run(c, l, stop_);
  });
  if (!run) return {nullptr, run.error()};
  return {*run, {}};
}

services::InitResult Services::startPauseUnpause(const base::Context& ctx) {
  procd::Config cfg;
  cfg.PauseRootProcesses = !isWSL2;
  cfg.Backend = std::make_shared<BackendLock>();
  if (const char* d = std::getenv("WSL_DISTRO_NAME")) cfg.Distro = d;
  auto p = std::make_shared<procd::Procd>(cfg);
  auto run = services::ListenAndRun(ctx, std::string(kGuestServices) + "/procd.sock",
                                    [p](const base::Context& c, platform::Listener& l) { return p->Run(c, l); });
  if (!run) return {nullptr, run.error()};
  return {*run, {}};
}

services::InitResult Services::startNorvakd(const base::Context&) {
  // In the order the start script takes them as descriptors 3, 4 and 5.
  auto socks = std::make_shared<std::vector<ListeningSocket>>();
  for (std::string path : {std::string(kGuestServices) + "/norvak.proxy.sock", std::string(common::engine::kRawSocket),
                           std::string(common::engine::kEngineSocket)}) {
    auto fd = ListenUnixFd(path);
    if (!fd) return {nullptr, base::Wrap(fd.error(), base::Sprintf("listening on %s", path))};
    socks->emplace_back(*fd);
    if (!path.starts_with(kGuestServices) && ::chmod(path.c_str(), 0660) != 0) {
      return {nullptr, base::Wrap(base::Errno(errno), base::Sprintf("chmod %s", path))};
    }
  }
  return {[this, socks](const base::Context& c) -> base::Error {
            if (auto err = WaitReadiness(c)) return c.IsDone() ? base::Error() : err;
            std::string script = EngineStartScript();
            auto log = common::logging::NewLogger("01-norvak");
            if (!log) return base::Wrap(log.error(), "creating logger");
            std::vector<ListeningSocket> dups;
            base::Command cmd(c, script);
            for (const auto& s : *socks) {
              dups.emplace_back(::fcntl(s.fd, F_DUPFD_CLOEXEC, 3));
              cmd.ExtraFiles.push_back(dups.back().fd);
            }
            cmd.Stdout = base::Stdio::Fd(*log);
            cmd.Stderr = base::Stdio::Fd(*log);
            // The lifecycle server stops its daemon on SIGTERM; the power-off ends what is left.
            cmd.CancelSignal = SIGTERM;
            cmd.WaitDelay = std::chrono::seconds(10);
            Log().Infof("running the engine start script %s", script);
            base::Error err = cmd.Run();
            ::close(*log);
            if (c.IsDone()) return {};
            if (err) return base::Wrap(err, "running " + script);
            socks->clear();
            return {};
          },
          {}};
}

services::InitResult Services::startKernelLogger(const base::Context&) {
  if (kernel_.Local()) {
    Log().Info("kernel logger: the kernel's log is this host's; the local VM does not read it");
    return {};
  }
  int kmsg = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (kmsg < 0) return {nullptr, base::PathErrno("open", "/dev/kmsg", errno)};
  return {[kmsg](const base::Context& ctx) -> base::Error {
            auto pair = common::logging::LoggingSocketpair();
            if (!pair) {
              ::close(kmsg);
              return base::Wrap(pair.error(), "creating socketpair for logging");
            }
            memlogd::Memlogd* ring = Ring();
            base::Task reader("kmsg ring reader", [&] {
              if (ring) ring->ReadLogsFromFD(ctx, pair->second, "kmsg").IgnoreError();
            });
            timespec up{};
            ::clock_gettime(CLOCK_BOOTTIME, &up);
            base::Time boot = base::FromUnixNano(base::UnixNano(base::Now()) - (up.tv_sec * 1000000000LL + up.tv_nsec));
            logger::desktopFormatter console("kmsg", true, logger::FileTimeLayout), file("kmsg", false, logger::FileTimeLayout);
            KmsgFilter filter;
            char buf[8192];
            while (true) {
              ssize_t n = ::read(kmsg, buf, sizeof(buf));
              if (n < 0 && errno == EAGAIN) {
                pollfd p[2] = {{kmsg, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
                ::poll(p, 2, -1);
                if (ctx.IsDone()) break;
                continue;
              }
              if (n < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: records were overwritten
              if (n <= 0) break;
              auto rec = ParseKmsg(std::string_view(buf, n), boot);
              if (!rec) continue;
              for (const auto& line : filter.Lines(rec->text)) {
                logger::Entry e{logger::Level::Info, rec->time, line, {}};
                std::string c = console.Bytes(e), f = file.Bytes(e);
                if (c.ends_with("\r\n")) c.erase(c.size() - 2, 1);  // one line feed on Linux
                // The console copy is best effort: the file copy below is the record that counts.
                logger::Stderr()->Write(c).IgnoreError();
                if (::send(pair->first, f.data(), f.size(), MSG_NOSIGNAL) < 0) break;
              }
            }
            ::close(pair->first);
            ::close(kmsg);
            return {};
          },
          {}};
}

services::InitResult Services::installCertificates(const base::Context&) {
  return {[](const base::Context& ctx) -> base::Error {
            BackendHost backend;
            base::Result<CertificatesWire> certs = base::Error::New("not fetched");
            // The backend may not be reachable yet when the VM starts: ask again until it is.
            while (!(certs = backend.Certificates(ctx))) {
              Log().Warnf("fetching TLS certs failed, trying again: %v", certs.error());
              if (ctx.WaitFor(std::chrono::seconds(2))) return {};
            }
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
              base::Error err = md->WriteRunConfig(ctx, isWSL2);
              if (!err) err = md->WriteDaemonJSON(ctx, isWSL2);
              if (!err) {
                metadataReady.Signal();
                return {};
              }
              Log().Warnf("writing the run configuration failed, trying again: %v", err);
              if (ctx.WaitFor(std::chrono::seconds(2))) return {};
            }
          },
          {}};
}

services::InitResult Services::startFS(const base::Context&) {
  return {[this](const base::Context& ctx) -> base::Error {
    FileSharingTask t;
    t.metadataReady = [this](const base::Context& c) { return metadataReady.Wait(c); };
    t.fakeownerLoaded = [this](const base::Context& c) { return fakeownerLoaded.Wait(c); };
    t.fsReady = [this] { fsReady.Signal(); };
    std::ifstream cmdline("/proc/cmdline");
    std::getline(cmdline, t.cmdline);
    // Under WSL 2 the socket forwarder publishes the host's services in the VM; elsewhere the
    // hypervisor's forwarding folder holds them.
    t.forwardDir = isWSL2 ? kHostServices : ForwardDir();
    t.localVM = kernel_.Local();
    t.settings = [](const base::Context& c) { return ProcessMetadata()->GetSettings(c); };
    t.hostInfo = [](const base::Context& c) { return ProcessMetadata()->GetHostInfo(c); };
    return RunFileSharing(ctx, std::move(t));
  }};
}

services::InitResult Services::startDisk(const base::Context&) {
  return {[this](const base::Context& ctx) -> base::Error {
    disk::Options o;
    o.isWSL2 = isWSL2;
    o.localVM = kernel_.Local();
    if (auto err = disk::Mount(ctx, o)) return err;
    diskReady.Signal();
    return {};
  }};
}

services::InitResult Services::startSysctl(const base::Context&) {
  return {[this](const base::Context&) { return sysctl::Apply(kernel_, isWSL2); }, {}};
}

services::InitResult Services::startTapVsock(const base::Context& ctx) {
  if (::access("/sys/class/net/eth0", F_OK) == 0) return {};
  tap::TapVsock t;
  t.ipv6Supported = network::ipv6Supported();
  t.tunnelryCIDR = [this](const base::Context& c) -> base::Result<std::string> {
    auto s = ProcessMetadata()->GetSettings(c);
    if (!s.ok()) return s.error();
    return s->TunnelryCIDR;
  };
  t.eth0Ready = [this] { eth0Ready.Signal(); };
  t.dialUsernet = [](const base::Context& c) { return socketforward::DialRemote(c, "usernet"); };
  if (kernel_.Local()) {
    // The local VM reaches the host's virtual network when the host offers it in the
    // forwarding folder; without it the VM keeps a link of its own that leads nowhere. In a
    // WSL 2 distribution the socket forwarder to corehost carries it, as in the product.
    if (!isWSL2) {
      std::string usernet = ForwardDir() + "/usernet.sock";
      if (::access(usernet.c_str(), F_OK) != 0) return startLocalLink();
      t.dialUsernet = [usernet](const base::Context& c) -> base::Result<std::unique_ptr<netconn::Conn>> {
        auto conn = platform::DialUnix(c, usernet);
        if (!conn.ok()) return conn.error();
        return std::unique_ptr<netconn::Conn>(netconn::FromPlatform(std::move(*conn), "unix"));
      };
    }
    // The settings, not the whole run configuration: that one needs eth0 already. The backend
    // is there only once the host's end of the forwarder has started.
    t.tunnelryCIDR = [](const base::Context& c) -> base::Result<std::string> {
      base::Result<metadata::FlatSettings> s = base::Error::New("not fetched");
      while (!(s = ProcessMetadata()->GetSettings(c))) {
        if (c.WaitFor(std::chrono::seconds(2))) return c.Err();
      }
      return s->TunnelryCIDR;
    };
  }
  return tap::startTapVsock(ctx, std::move(t));
}

// The VM end of published ports: it dials the host's data connection and serves the channels
// the host opens on it by dialling their destinations here.
services::InitResult Services::startTunnelryForwarder(const base::Context&) {
  std::string where = "tunnelry-data";
  tunnelrycontrol::multiplex::Forwarder::DataDial dial =
      [](const base::Context& c) -> base::Result<std::shared_ptr<netconn::Conn>> {
    auto conn = socketforward::DialRemote(c, "tunnelry-data");
    if (!conn.ok()) return conn.error();
    return std::shared_ptr<netconn::Conn>(std::move(*conn));
  };
  // The local VM finds the host's services in its forwarding folder, as the TAP link does; in a
  // WSL 2 distribution the socket forwarder to corehost carries them, as in the product.
  if (kernel_.Local() && !isWSL2) {
    where = ForwardDir() + "/tunnelry-data.sock";
    dial = [where](const base::Context& c) -> base::Result<std::shared_ptr<netconn::Conn>> {
      auto conn = platform::DialUnix(c, where);
      if (!conn.ok()) return conn.error();
      return std::shared_ptr<netconn::Conn>(netconn::FromPlatform(std::move(*conn), "unix"));
    };
  }
  return {[where, dial](const base::Context& ctx) -> base::Error {
            tunnelrycontrol::multiplex::Forwarder forwarder(nullptr);
            base::Error err = forwarder.ConnectWith(ctx, where, dial);
            // The end of the VM's services is no failure of this one.
            return ctx.IsDone() ? base::Error{} : err;
          },
          {}};
}

services::InitResult Services::startLocalLink() {
  return {[this](const base::Context& ctx) -> base::Error {
            base::Result<metadata::FlatSettings> s = base::Error::New("not fetched");
            while (!(s = ProcessMetadata()->GetSettings(ctx))) {
              if (ctx.WaitFor(std::chrono::seconds(2))) return {};
            }
            if (auto err = StartLocalLink(s->TunnelryCIDR)) return base::Wrap(err, "configuring the local link");
            eth0Ready.Signal();
            return {};
          },
          {}};
}

base::Result<dns::SystemFront> Services::registryAllowList(const base::Context& ctx, dns::Handler* system) {
  // The policy comes from the backend, which the socket forwarder may not carry yet when the
  // VM's services start; the run configuration's fetch retries until it does.
  if (!metadataReady.Wait(ctx)) return ctx.Err();
  dns::leases::Options o;
  std::shared_ptr<backend::Client> client = common::backendclient::New("dns-forwarder");
  o.getPolicy = [client](const base::Context& c) -> base::Result<dns::leases::Download> {
    auto p = client->GetRegistryAccess(c);
    if (!p.ok()) return p.error();
    return dns::leases::PolicyToDownload(*p);
  };
  auto dnsLog = logger::Component("dns");
  if (auto err = dns::LoadBPF(platform::ebpf::Libbpf(), kernel_)) {
    dnsLog.Warnf("loading BPF: %s: packet filtering for Quayline will not work apply to build containers", err);
    o.ebpfUnavailable = err.Message();
  } else {
    dnsLog.Info("IP allowlist loaded, allowing all traffic ");
  }
  if (kernel_.Local()) {
    // The host reaches the control API through the VM folder, as it reaches init's own.
    std::string path = ForwardDir() + "/dns-forwarder.sock";
    auto l = platform::ListenUnix(path, 0600, platform::AllowUIDs({}));
    if (!l.ok()) return base::Wrap(l.error(), base::Sprintf("listening on %s", path));
    o.listener = std::move(*l);
  } else {
    // The host opens the guest path over the link; no socket file is made there. The server
    // itself listens on a socket only root may open.
    auto link = socketforward::Listen(std::string(kGuestServices) + "/dns-forwarder.sock");
    if (!link.ok()) return link.error();
    o.linkListener = *link;
    o.listenerPath = "/run/dns-forwarder-control.sock";
    auto l = platform::ListenUnix(o.listenerPath, 0600, platform::AllowUIDs({}));
    if (!l.ok()) return base::Wrap(l.error(), base::Sprintf("listening on %s", o.listenerPath));
    o.listener = std::move(*l);
  }
  auto h = dns::leases::Handler::New(ctx, system, std::move(o));
  if (!h.ok()) {
    // A host without the policy's route has no policy to enforce: names are answered as
    // they would be without the allow-list, rather than not at all.
    auto* status = base::As<httpstatus::HTTPError>(h.error());
    if (status && status->Code == 404) {
      Log().Warnf("dns-forwarder: the host offers no registry access policy (%v); names are answered without it",
                  h.error());
      return dns::SystemFront{};
    }
    return h.error();
  }
  std::shared_ptr<dns::leases::Handler> handler = std::move(*h);
  return dns::SystemFront{handler, [handler](const base::Context& c) { return handler->Run(c); }};
}

services::InitResult Services::startVirtioNet(const base::Context& ctx) {
  network::VirtioNet v;
  v.ipv6Supported = network::ipv6Supported();
  v.tunnelryCIDR = [this](const base::Context& c) -> base::Result<std::string> {
    auto s = ProcessMetadata()->GetSettings(c);
    if (!s.ok()) return s.error();
    return s->TunnelryCIDR;
  };
  v.eth0Ready = [this] { eth0Ready.Signal(); };
  return network::startVirtioNet(ctx, v);
}

services::InitResult Services::startTime(const base::Context&) {
  return {[this](const base::Context& ctx) -> base::Error {
            std::shared_ptr<backend::Client> client = common::backendclient::New("time");
            client->LogFilter({"/ping", "/time"});
            clock::Loop loop;
            loop.hostTime = [client](const base::Context& c) { return client->GetCurrentTime(c); };
            loop.kernel = &kernel_;
            loop.backendReady = [this](const base::Context& c) { return metadataReady.Wait(c); };
            loop.ready = [this] { timeReady.Signal(); };
            return clock::Run(ctx, loop);
          },
          {}};
}

services::InitResult Services::startVsock(const base::Context&) {
  if (isWSL2) {
    vsockReady.Signal();
    return {};
  }
  if (kernel_.Local()) {
    // The local VM reaches its host through Unix sockets, never vsock, so nothing it starts
    // needs the guard; its kernel interface refuses the attachment (the hook would guard this
    // whole host), and the readiness must not wait for that.
    Log().Info("vsock: the local VM reaches the host through Unix sockets; not waiting for the AF_VSOCK guard");
    vsockReady.Signal();
  }
  return {[this](const base::Context& ctx) -> base::Error {
            vsock::Env env;
            env.kernel = &kernel_;
            return localEBPF("vsock", vsock::Run(ctx, [this] { vsockReady.Signal(); }, env));
          },
          {}};
}

// This machine's kernel may refuse to load a program type at all (a policy of the machine,
// not of the VM); on the local VM that ends the task, not every service with it.
base::Error Services::localEBPF(const std::string& task, base::Error err) {
  if (!err || !kernel_.Local()) return err;
  Log().Infof("%s: no eBPF programs on the local VM: %v", task, err);
  return {};
}

services::InitResult Services::startOOMTracer(const base::Context&) {
  return {[this](const base::Context& ctx) -> base::Error {
            oomtracer::Env env;
            env.kernel = &kernel_;
            return localEBPF("oom tracer", oomtracer::Run(ctx, env));
          },
          {}};
}

services::InitResult Services::startBPFmmap(const base::Context&) {
  return {[this](const base::Context& ctx) -> base::Error {
            ebpf::BPFmmap task;
            task.metadataReady = [this](const base::Context& c) { return metadataReady.Wait(c); };
            task.useRosetta = [](const base::Context& c) -> base::Result<bool> {
              auto s = ProcessMetadata()->GetSettings(c);
              if (!s) return s.error();
              return s->UseVirtualizationFrameworkRosetta;
            };
            task.loader = &platform::ebpf::Libbpf();
            task.kernel = &kernel_;
            return ebpf::RunBPFmmap(ctx, task);
          },
          {}};
}

services::InitResult Services::startSwap(const base::Context&) {
  if (isWSL2) return {};
  return {[this](const base::Context& ctx) -> base::Error {
            if (!diskReady.Wait(ctx)) return {};
            auto s = ProcessMetadata()->GetSettings(ctx);
            if (!s) return s.error();
            auto start = base::Now();
            auto err = disk::Swap(ctx, "/var/lib/swap", s->SwapMiB, kernel_);
            if (err && base::Is(err, platform::kernel::ErrRefused)) {
              Log().Infof("no swap: %v", err);
              return {};
            }
            if (err) return base::Errorf("adding swap: %w", err);
            Log().Infof("swap created in %s", base::FormatDuration(base::Now() - start));
            return {};
          },
          {}};
}

services::InitResult Services::startBinfmt(const base::Context&) {
  return {[this](const base::Context& ctx) -> base::Error {
            binfmt::Installer in;
            in.kernel = &kernel_;
            in.metadataReady = [this](const base::Context& c) { return metadataReady.Wait(c); };
            in.settings = [](const base::Context& c) -> base::Result<binfmt::Installer::Settings> {
              auto s = ProcessMetadata()->GetSettings(c);
              if (!s) return s.error();
              return binfmt::Installer::Settings{s->UseVirtualizationFrameworkRosetta, s->UseLibkrun};
            };
            in.installRosetta = [&in, this](const base::Context& c) -> base::Error {
              auto info = ProcessMetadata()->GetHostInfo(c);
              if (!info) return info.error();
              return binfmt::InstallRosetta(c, kernel_, info->MajorVersion,
                                            [&in](const binfmt::Entry& e) { return in.Register(e); });
            };
            return in.InstallInterpreters(ctx);
          },
          {}};
}

}  // namespace norvak::osmason::init
