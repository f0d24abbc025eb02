/*
 * Publishes ports through a host listener and, while WSL is enabled, through the port service of
 * the WSL 2 machine. Expose first settles which side opens the port: an address the host does not
 * own goes to the service alone, mirrored networking skips the host listener, and otherwise the
 * host opens first and the service follows. The forwarder is given NewForward as its factory,
 * which binds at once and leaves the relaying to a stored run function. NewControl fills in the
 * parts of the environment that are unset.
 */
#include "common/pkg/tunnelrycontrol/control.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <set>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/tunnelrycontrol/localdialer/localdialer.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::tunnelrycontrol {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("tunnelrycontrol.multiplex"));
  return *log;
}

const logger::ComponentLogger& FactoryLog() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("tunnelrycontrol"));
  return *log;
}

// A canonical address text, or none for text that is not an address.
std::optional<std::string> canonicalIP(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return ::inet_ntop(AF_INET, &a4, out, sizeof(out));
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return ::inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof(out));
    return ::inet_ntop(AF_INET6, &a6, out, sizeof(out));
  }
  return std::nullopt;
}

// Comparing text is enough because the address is canonical first: 0:0:0:0:0:0:0:1 has already
// become ::1. Text that is no address gives false.
bool isUnspecifiedOrLoopback(const std::string& ip) {
  auto c = canonicalIP(ip);
  if (!c) return false;
  return *c == "0.0.0.0" || *c == "::" || *c == "::1" || c->starts_with("127.");
}

// A service whose socket or pipe does not exist counts as absent, and callers then skip the
// warning.
bool isMissingFile(const base::Error& err) { return base::ErrnoOf(err) == ENOENT || base::Is(err, base::ErrNotExist); }

class collectWriter : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    out.append(p);
    return {p.size(), {}};
  }
  std::string out;
};

class control : public Client {
 public:
  control(std::shared_ptr<WSLSettingsFetcher> wsl, Environment env)
      : wsl_(std::move(wsl)), env_(std::move(env)), fwd_(NewForward) {}

  base::Error Connect(const base::Context& ctx, const std::string& path) override { return fwd_.Connect(ctx, path); }
  void ListenOnListener(const base::Context& ctx, netconn::Listener& l, const std::string& name) override {
    fwd_.ListenOnListener(ctx, l, name);
  }
  void ServeDataConn(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn) override {
    fwd_.handleDataConn(ctx, std::move(conn), multiplex::PeerType::Host);
  }
  base::Error DumpState(const base::Context& ctx, logger::Writer& w) override { return fwd_.DumpState(ctx, w); }
  base::Error ExposeVolatile(const base::Context&, const Record&) override { return {}; }
  base::Error FlushVolatile(const base::Context&) override { return {}; }

  base::Error Expose(const base::Context& ctx, const Record& in) override {
    Record f = in;
    if (!f.OutIp.empty()) {
      auto owned = isHostAddress(f.OutIp);
      if (!owned.ok()) return owned.error().Wrap("checking if specified IP is an host IP");
      // Wildcard and loopback addresses stay with the host even if the interface list lacks them.
      // With WSL off, an address the host does not own falls through too, and the host's own bind
      // decides.
      if (!isUnspecifiedOrLoopback(f.OutIp) && !*owned && wsl_->IsWSLEnabled()) {
        Log().Warnf("the specified IP %v is not owned by the host, trying with WSL2 main network namespace", f.OutIp);
        // Nothing listens on the host on this path, so a refusal has to reach the caller, as the
        // ExposeError it can recognise by type.
        if (env_.bootstrap->Expose(base::Context::Background(), f)) return cannotBind(f);
        return {};
      }
    }
    const bool mirrored = isNetworkingMirrored(ctx);
    if (!mirrored) {
      // The host goes first: if its bind fails, the service is never asked and holds no port that
      // the host lacks.
      if (auto err = fwd_.Agent().Expose(ctx, f)) return err;
    }
    if (f.Annotation.starts_with(kApproverNamespace)) return {};
    // The agent's Expose does not hand back the port the system chose, so it is looked up by
    // protocol, inner address and inner port; the service must open that same number. If the
    // listing fails, OutPort stays 0. In mirrored mode the 0 is passed on as it is, there being no
    // host listener to ask.
    if (f.OutPort == 0 && !mirrored) {
      auto all = fwd_.Agent().ListExposed(ctx);
      if (!all.ok()) Log().Warnf("random port allocation detection error: %v", all.error());
      for (const auto& e : all.ok() ? *all : std::vector<Record>{}) {
        if (e.Proto == f.Proto && canonicalIP(e.InIp) == canonicalIP(f.InIp) && e.InPort == f.InPort) {
          f.OutPort = e.OutPort;
        }
      }
    }
    if (!wsl_->IsWSLEnabled()) return {};
    // The background context keeps a cancelled caller from breaking off the request; the default
    // client bounds each request by its own timeout.
    auto err = env_.bootstrap->Expose(base::Context::Background(), f);
    if (!err) return {};
    // With no host listener the port service is the only place the port opens: its
    // failure is the caller's to report.
    if (mirrored) return cannotBind(f);
    // The host listener is already open at this point, so a failing service costs only a warning.
    if (!isMissingFile(err)) Log().Warnf("wsl expose: %v", err);
    return {};
  }

  base::Error Unexpose(const base::Context& ctx, const Record& f) override {
    // The host side decides the result: if it fails the service is not asked, and a failure of the
    // service is at most logged.
    if (auto err = fwd_.Agent().Unexpose(ctx, f)) return err;
    if (wsl_->IsWSLEnabled()) {
      auto err = env_.bootstrap->Unexpose(base::Context::Background(), f);
      if (err && !isMissingFile(err)) Log().Warnf("wsl unexpose: %v", err);
    }
    return {};
  }

  base::Result<std::vector<Record>> ListExposed(const base::Context& ctx) override {
    auto local = fwd_.Agent().ListExposed(ctx);
    if (!local.ok()) return local.error();
    if (!wsl_->IsWSLEnabled()) return local;
    auto remote = env_.bootstrap->ListExposed(ctx);
    // A service that cannot answer does not spoil the listing; the host's own records are
    // returned.
    if (!remote.ok()) return local;
    std::set<std::string> keys;
    // Keyed by canonical outer address and port, so a port opened on both sides is listed once,
    // with the host's record kept.
    for (const auto& r : *local) keys.insert(base::Sprintf("%s:%d", canonicalIP(r.OutIp).value_or(r.OutIp), r.OutPort));
    auto out = *local;
    for (const auto& r : *remote) {
      if (!keys.contains(base::Sprintf("%s:%d", canonicalIP(r.OutIp).value_or(r.OutIp), r.OutPort))) out.push_back(r);
    }
    return out;
  }

 private:
  static base::Error cannotBind(const Record& f) {
    return tunnelry::NewExposeError(
        base::Sprintf("listen %s %v:%d: can't bind on the specified endpoint", f.FamilyProto(), f.OutIp, f.OutPort));
  }

  base::Result<bool> isHostAddress(const std::string& ip) {
    auto addrs = env_.hostAddresses();
    if (!addrs.ok()) return addrs.error();
    auto want = canonicalIP(ip);
    for (const auto& a : *addrs) {
      auto slash = a.find('/');
      if (canonicalIP(a.substr(0, slash)) == want) return true;
    }
    return false;
  }

  bool isNetworkingMirrored(const base::Context& ctx) {
    // While WSL is off no command is run and detected_ is left alone, so detection can still
    // happen once WSL is turned on.
    if (!wsl_->IsWSLEnabled()) {
      std::lock_guard lk(mirrored_m_);
      return mirrored_;
    }
    std::lock_guard lk(mirrored_m_);  // concurrent callers wait for the one detection
    if (detected_) return mirrored_;
    // Set before the outcome is known: a failed detection is not repeated, and the control goes on
    // as not mirrored.
    detected_ = true;
    auto mode = env_.networkingMode(ctx);
    if (!mode.ok()) {
      Log().Errorf("running %s: %v", "wslinfo --networking-mode", mode.error());
      return mirrored_;
    }
    Log().Infof("%s: %s", "wslinfo --networking-mode", *mode);
    // The command's output carries a line end, so " mirrored\n" must be trimmed before it can
    // match.
    mirrored_ = base::TrimSpace(*mode) == "mirrored";
    return mirrored_;
  }

  std::shared_ptr<WSLSettingsFetcher> wsl_;
  Environment env_;
  multiplex::Forwarder fwd_;
  std::mutex mirrored_m_;
  bool detected_ = false;
  bool mirrored_ = false;
};

}  // namespace

base::Result<std::vector<std::string>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errno(errno);
  std::vector<std::string> out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, and the family below is read through
    // this pointer.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof(buf));
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// Binds before returning, so a port in use is an error of this call and not of the later run. The
// record is a copy: for OutPort 0 the chosen port is written into it before the forward stores it.
base::Result<std::shared_ptr<forwarder::Forward>> NewForward(const forwarder::Dialer& dialer, Record f) {
  FactoryLog().Infof("adding %s", f.String());
  auto fwd = std::make_shared<forwarder::Forward>();
  fwd->dialer = dialer;
  auto& d = fwd->destination;
  // The destination address is kept as raw bytes in network order, 4 for IPv4 and 16 for IPv6; an
  // empty InIp leaves it empty.
  if (!f.InIp.empty()) {
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, f.InIp.c_str(), &a4) == 1) {
      d.IP.assign(reinterpret_cast<uint8_t*>(&a4), reinterpret_cast<uint8_t*>(&a4) + 4);
    } else if (::inet_pton(AF_INET6, f.InIp.c_str(), &a6) == 1) {
      d.IP.assign(a6.s6_addr, a6.s6_addr + 16);
    }
  }
  d.Port = static_cast<uint16_t>(f.InPort);
  d.Path = f.InPath;
  if (f.Proto == "tcp" || f.Proto == "unix") {
    base::Result<std::unique_ptr<netconn::Listener>> l = base::Error{};
    if (f.Proto == "tcp") {
      d.Proto = socketforward::libproxy::ProtoTCP;
      l = localdialer::ListenTCP(f);
      if (l.ok() && f.OutPort == 0) f.OutPort = localdialer::ListenerPort(**l);
    } else {
      d.Proto = socketforward::libproxy::ProtoUnix;
      l = socket::ListenUnix(f.OutPath);
    }
    if (!l.ok()) return l.error();
    std::shared_ptr<netconn::Listener> listener = std::move(*l);
    fwd->record = f;
    // The function is stored in the forward itself, so it holds a plain pointer: a shared one
    // would form a cycle and keep the forward alive for good. Whoever calls run must therefore
    // hold the forward. The listener lives as long as the function does.
    fwd->run = [fwd = fwd.get(), listener](const base::Context& ctx) {
      return forwarder::RunStream(ctx, *fwd, listener);
    };
    return fwd;
  }
  if (f.Proto == "udp") {
    d.Proto = socketforward::libproxy::ProtoUDP;
    auto s = localdialer::ListenUDP(f);
    if (!s.ok()) return s.error();
    // Before the port is known to anyone: a client may send faster than one pass of the
    // receive loop takes, and its first burst may come before the loop has started.
    forwarder::GrowUDPReceiveBuffer((*s)->fd());
    if (f.OutPort == 0) f.OutPort = (*s)->LocalPort();
    std::shared_ptr<localdialer::UDPSocket> sock = std::move(*s);
    fwd->record = f;
    fwd->run = [fwd = fwd.get(), sock](const base::Context& ctx) { return forwarder::RunUDP(ctx, *fwd, sock->fd()); };
    return fwd;
  }
  return base::Error::New("cannot listen on unknown protocol " + f.Proto);
}

std::shared_ptr<Client> NewControl(std::shared_ptr<WSLSettingsFetcher> wsl, Environment env) {
  if (!env.bootstrap) {
    env.bootstrap = tunnelry::NewClient("\\\\.\\pipe\\" + paths::IntegrationTestPrefix() + "norvakWsl2BootstrapExposePorts");
  }
  if (!env.hostAddresses) env.hostAddresses = InterfaceAddresses;
  if (!env.networkingMode) {
    env.networkingMode = [](const base::Context& ctx) -> base::Result<std::string> {
      auto cmd = windows::wsl::wslexec::NewWSLExec()->CommandContext(
          ctx, {"-d", paths::SystemDistroName(), "wslinfo", "--networking-mode"});
      auto out = std::make_shared<collectWriter>();
      cmd->WithStdout(out);
      if (auto err = cmd->Run()) return err;
      return out->out;
    };
  }
  return std::make_shared<control>(std::move(wsl), std::move(env));
}

std::shared_ptr<Client> MakeControl(std::shared_ptr<WSLSettingsFetcher> wsl) { return NewControl(std::move(wsl), {}); }

}  // namespace norvak::tunnelrycontrol
