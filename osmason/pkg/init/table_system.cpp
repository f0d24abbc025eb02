// The tasks that set the VM itself up: file sharing, the data disk, the network links and
// their DNS policy, the clock, the eBPF programs, swap and binfmt.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/httpstatus/httpstatus.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/init/clock/clock.h"
#include "osmason/pkg/init/disk/disk.h"
#include "osmason/pkg/init/dns/bpf.h"
#include "osmason/pkg/init/dns/leases/leases.h"
#include "osmason/pkg/init/dns/task.h"
#include "osmason/pkg/init/ebpf/mmap.h"
#include "osmason/pkg/init/fs/task.h"
#include "osmason/pkg/init/locallink.h"
#include "osmason/pkg/init/network/ethconfig.h"
#include "osmason/pkg/init/oomtracer/oomtracer.h"
#include "osmason/pkg/init/pkg/binfmt/binfmt.h"
#include "osmason/pkg/init/sysctl/sysctl.h"
#include "osmason/pkg/init/table.h"
#include "osmason/pkg/init/table_internal.h"
#include "osmason/pkg/init/tap/tap.h"
#include "osmason/pkg/init/vsock/vsock.h"
#include "platform/ebpf/ebpf.h"

namespace norvak::osmason::init {

namespace {

using table_internal::kGuestServices;
using table_internal::kHostServices;
using table_internal::Log;
using table_internal::ProcessMetadata;

}  // namespace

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
    // forwarding folder; without it the VM keeps a link of its own that leads nowhere. Linked
    // to corehost (a WSL 2 distribution, or a VM the privileged service booted), the socket
    // forwarder carries it, as in the product.
    if (!linkedToHost()) {
      std::string usernet = ForwardDir() + "/usernet.sock";
      if (::access(usernet.c_str(), F_OK) != 0) return startLocalLink();
      t.dialUsernet = [usernet](const base::Context& c) -> base::Result<std::unique_ptr<netconn::Conn>> {
        auto conn = platform::DialUnix(c, usernet);
        if (!conn.ok()) return conn.error();
        return std::unique_ptr<netconn::Conn>(std::move(*conn));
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
  // The local VM finds the host's services in its forwarding folder, as the TAP link does;
  // linked to corehost, the socket forwarder carries them, as in the product.
  if (kernel_.Local() && !linkedToHost()) {
    where = ForwardDir() + "/tunnelry-data.sock";
    dial = [where](const base::Context& c) -> base::Result<std::shared_ptr<netconn::Conn>> {
      auto conn = platform::DialUnix(c, where);
      if (!conn.ok()) return conn.error();
      return std::shared_ptr<netconn::Conn>(std::move(*conn));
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
            std::shared_ptr<backend::Client> client = common::backendclient::NewAwaitingPublish("time");
            client->LogFilter({"/ping", "/time"});
            clock::Loop loop;
            loop.hostTime = [client](const base::Context& c) { return client->GetCurrentTime(c); };
            loop.kernel = &kernel_;
            // The backend answers once the settings have come; a first fetch that went out
            // earlier and failed waits for them before it asks again.
            loop.backendReady = [](const base::Context& c) {
              while (!ProcessMetadata()->GetSettings(c)) {
                if (c.WaitFor(std::chrono::seconds(2))) return false;
              }
              return true;
            };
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
