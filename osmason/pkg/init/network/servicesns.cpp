/*
 * Sets up a named network namespace joined to the root one by a veth pair, services1 outside and
 * services0 inside. startServicesNamespace creates namespace and links at once and returns the
 * rest as a run function, because addresses and routes depend on a setting that may have to be
 * waited for. Switching namespaces affects only the calling thread, so code that enters has to go
 * back on that same thread. Netlink connections stay with the namespace they were opened in, which
 * is why each side opens its own.
 */
#include "osmason/pkg/init/network/servicesns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"
#include "osmason/pkg/init/network/rtnl.h"

namespace norvak::osmason::init::network {
namespace {

// Built on first use, so it doesn't depend on the order in which static objects are initialised.
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("network");
  return l;
}

// The thread's own entry, not /proc/self, which shows the main thread's namespace and would be
// wrong on a thread that has switched.
constexpr const char* kThreadNetns = "/proc/thread-self/ns/net";

// Owns the descriptor and closes it on every return path. Don't copy it: both copies would close
// the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs from a destructor and from the leave function, neither of which can return an error, so a
// failure is only logged.
void backTo(int root) {
  if (::setns(root, CLONE_NEWNET) != 0) {
    log().Errorf("setting network namespace to root: %s", base::Errno(errno));
  }
}

// A new namespace for the calling thread, bind-mounted at path.
base::Error newNamedNamespace(const ServicesNamespace& ns) {
  std::error_code ec;
  std::filesystem::create_directories(ns.netnsDir, ec);
  if (ec) return base::Errno(ec.value());
  ::chmod(ns.netnsDir.c_str(), 0755);
  // An empty file to mount on. O_EXCL turns an existing name into an error instead of stacking a
  // second mount on it.
  int f = ::open(ns.Path().c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (f < 0) return base::PathErrno("open", ns.Path(), errno);
  ::close(f);
  // From here on the calling thread is in the new namespace, also when a later step fails; the
  // caller's guard takes it back.
  if (::unshare(CLONE_NEWNET) != 0) {
    int e = errno;
    ::unlink(ns.Path().c_str());
    return base::Errno(e);
  }
  // The mount keeps the namespace alive once no thread is in it, and lets others open it by path.
  // It has to follow unshare, since the source path names whatever namespace the thread is in at
  // that moment.
  if (::mount(kThreadNetns, ns.Path().c_str(), "none", MS_BIND, nullptr) != 0) {
    int e = errno;
    ::unlink(ns.Path().c_str());
    return base::PathErrno("mount", ns.Path(), e);
  }
  return {};
}

base::Result<int> linkUp(Rtnl& nl, const std::string& name) {
  auto idx = LinkIndex(name);
  if (!idx.ok()) return base::Errorf("finding %s: %w", name, idx.error());
  if (auto err = nl.SetUp(*idx)) return base::Errorf("setting link up: %w", err);
  return *idx;
}

IP v4(const netutil::IPv4& a) { return IP{{a.begin(), a.end()}}; }

}  // namespace

// The kernel provides this file only when IPv6 is available.
bool ipv6Supported() { return ::access("/proc/net/if_inet6", F_OK) == 0; }

base::Error createServicesNamespace(const ServicesNamespace& ns) {
  // Opened before the switch; afterwards the same path would lead to the new namespace and the way
  // back would be lost.
  Fd root{::open(kThreadNetns, O_RDONLY | O_CLOEXEC)};
  if (root.fd < 0) return base::Errorf("fetching current netns: %w", base::Errno(errno));
  // Declared after root, so it is destroyed first and the descriptor is still open when the thread
  // returns.
  struct Back {
    int fd;
    ~Back() { backTo(fd); }
  } back{root.fd};
  if (auto err = newNamedNamespace(ns)) return base::Errorf("creating network namespace: %w", err);
  // Opened after the switch, so its requests act on the new namespace.
  auto nl = Rtnl::Open();
  if (!nl.ok()) return base::Errorf("adding link: %w", nl.error());
  // Created from inside: services1 goes to the root namespace, services0 stays here.
  if (auto err = nl->AddVeth("services1", "services0", root.fd)) return base::Errorf("adding link: %w", err);
  // The loopback link of a new namespace starts down.
  auto lo = LinkIndex("lo");
  if (!lo.ok()) return base::Errorf("finding lo: %w", lo.error());
  if (auto err = nl->SetUp(*lo)) return base::Errorf("bringing lo up: %w", err);
  return {};
}

// On success the returned function owns the root descriptor. Call it exactly once, on the thread
// that entered; without the call the thread stays inside and the descriptor stays open.
base::Result<std::function<void()>> enterServicesNamespace(const ServicesNamespace& ns) {
  int root = ::open(kThreadNetns, O_RDONLY | O_CLOEXEC);
  if (root < 0) return base::Errorf("fetching current netns: %w", base::Errno(errno));
  // Needed only for setns, so it may close on return while the thread remains in the namespace.
  Fd target{::open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) {
    int e = errno;
    ::close(root);
    return base::Errorf("finding network namespace name %s: %w", "services", base::PathErrno("open", ns.Path(), e));
  }
  if (::setns(target.fd, CLONE_NEWNET) != 0) {
    int e = errno;
    ::close(root);
    return base::Errorf("entering network namespace %s: %w", "services", base::Errno(e));
  }
  return std::function<void()>([root] {
    backTo(root);
    ::close(root);
  });
}

base::Error setServicesIPs(const base::Context& ctx, const ServicesNamespace& ns) {
  // Comes before any change, so a failure here leaves both links as they were.
  auto cidr = ns.tunnelryCIDR(ctx);
  if (!cidr.ok()) return cidr.error();
  netutil::AddressParser plan;
  plan.TunnelryCIDR = *cidr;
  auto svc = plan.ServicesIP();
  if (!svc.ok()) return base::Errorf("parsing services IP: %w", svc.error());
  auto svcRoot = plan.ServicesRootIP();
  if (!svcRoot.ok()) return base::Errorf("parsing services root IP: %w", svcRoot.error());
  const IP services = v4(*svc), servicesRoot = v4(*svcRoot);
  auto services6 = ParseIP(netutil::IPv6Services);
  auto servicesRoot6 = ParseIP(netutil::IPv6ServicesRoot);
  if (!services6.ok()) return base::Errorf("parsing services0 IPv6: %w", services6.error());
  if (!servicesRoot6.ok()) return base::Errorf("parsing services0 IPv6: %w", servicesRoot6.error());
  // As a gateway, an address without bytes asks for a link-scope route.
  const IP none;

  {
    auto nl = Rtnl::Open();
    if (!nl.ok()) return nl.error();
    // The link goes up before its routes are added, because the kernel refuses routes through a
    // link that is down.
    auto s1 = linkUp(*nl, "services1");
    if (!s1.ok()) return s1.error();
    // A /32 brings no subnet route with it, so each side needs an explicit route to the other's
    // address. Running this twice fails here, as AddAddr refuses an address already present.
    if (nl->AddAddr(*s1, servicesRoot, 32)) return base::Error::New("adding IP to services1");
    if (ns.ipv6Supported && nl->AddAddr(*s1, *servicesRoot6, 128)) return base::Error::New("adding IPv6 to services1");
    if (auto err = nl->AddRoute(*s1, services, 32, none)) {
      return base::Errorf("adding route to services IP in root network namespace: %w", err);
    }
    if (ns.ipv6Supported) {
      if (auto err = nl->AddRoute(*s1, *services6, 128, none)) {
        return base::Errorf("adding route to services IP in root network namespace: %w", err);
      }
    }
  }

  return inServicesNamespace(ns, [&]() -> base::Error {
    auto nl = Rtnl::Open();
    if (!nl.ok()) return nl.error();
    auto s0 = linkUp(*nl, "services0");
    if (!s0.ok()) return s0.error();
    if (auto err = nl->AddAddr(*s0, services, 32)) return base::Errorf("adding IP to services0: %w", err);
    if (ns.ipv6Supported) {
      if (auto err = nl->AddAddr(*s0, *services6, 128)) return base::Errorf("adding IPv6 to services0: %w", err);
    }
    // Must precede the default route below: the kernel accepts a gateway only when it can already
    // be reached.
    if (auto err = nl->AddRoute(*s0, servicesRoot, 32, none)) {
      return base::Errorf("adding route to gateway in services network namespace: %w", err);
    }
    if (ns.ipv6Supported) {
      if (auto err = nl->AddRoute(*s0, *servicesRoot6, 128, none)) {
        return base::Errorf("adding route to gateway in services network namespace: %w", err);
      }
    }
    // With prefix 0 the four zero bytes aren't sent; they only mark the route as IPv4. The 16
    // bytes further down do so for IPv6.
    if (auto err = nl->AddRoute(*s0, IP{std::vector<uint8_t>(4, 0)}, 0, servicesRoot)) {
      return base::Errorf("adding default route via gatweay in services network namespace: %w", err);
    }
    if (ns.ipv6Supported) {
      if (auto err = nl->AddRoute(*s0, IP{std::vector<uint8_t>(16, 0)}, 0, *servicesRoot6)) {
        return base::Errorf("adding default route via gatweay in services network namespace: %w", err);
      }
    }
    return {};
  });
}

services::InitResult startServicesNamespace(const base::Context&, const ServicesNamespace& ns) {
  if (auto err = createServicesNamespace(ns)) return {nullptr, err};
  // The run function holds its own copy of ns, since it is called after this function has
  // returned. The context it uses is the one passed to it then.
  return {[ns](const base::Context& ctx) -> base::Error {
            auto err = setServicesIPs(ctx, ns);
            // Cut short by shutdown while waiting for the settings: nothing failed.
            if (err && ctx.IsDone()) return {};
            return err;
          },
          {}};
}

}  // namespace norvak::osmason::init::network
