/*
 * Runs the dataplane and turns its bind reports into port forwards on the host. LoadBPF gathers
 * the network range and the engine's namespace cookie, enables the dataplane, then starts its
 * tasks and blocks on them. One task sends bind events into a channel and another drains it into a
 * consumer, which counts binds per forward so that the first publishes it and the last release
 * withdraws it.
 */
#include "osmason/pkg/init/hostnetwork/dataplane_task.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/sync.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/address.h"

namespace norvak::osmason::init::hostnetwork {
namespace {

// Allocated once and never freed, so it stays usable while other statics are being destroyed.
const logger::ComponentLogger& Log() {
  static const auto* l = new logger::ComponentLogger(logger::Component("hostnetwork"));
  return *l;
}

// The brackets keep an IPv6 address's colons apart from the port, as in [::]:5353.
std::string endpoint(const dataplane::BindEvent& e) {
  return e.ListenAddr.size() == 16 ? base::Sprintf("[%s]:%d", dataplane::IPText(e.ListenAddr), e.Port)
                                   : base::Sprintf("%s:%d", dataplane::IPText(e.ListenAddr), e.Port);
}

// The host's IPv6 address in the virtual network.
const std::vector<uint8_t> kHostV6 = {0xfd, 0xc4, 0xf3, 0x03, 0x93, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};

}  // namespace

base::Result<backend::ports::PortForward> toPortForward(const dataplane::BindEvent& e) {
  backend::ports::PortForward f;
  if (e.Protocol == 6) {
    f.Proto = "tcp";
  } else if (e.Protocol == 17) {
    f.Proto = "udp";
  } else {
    return base::Errorf("unsupported proto %s", std::to_string(e.Protocol));
  }
  // IPv4 binds come out as dual-stack too, since decodeBindEvent sets V6Only for IPv6 records
  // alone.
  f.Mode = e.V6Only ? backend::ports::kIPv6Only : backend::ports::kDualStack;
  f.OutIp = f.InIp = dataplane::IPText(e.ListenAddr);
  f.OutPort = f.InPort = e.Port;
  f.Annotation = base::Sprintf("localhost fwding - %s/%s", f.Proto, endpoint(e));
  return f;
}

base::Result<int> getNorvakdPID(const std::string& pidFile) {
  std::ifstream in(pidFile);
  if (!in) return base::Errorf("failed to retrieve norvakd pid: %w", base::PathErrno("open", pidFile, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  int pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "1234" followed by a newline.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return base::Errorf("failed to retrieve norvakd pid: %w", base::Errorf("strconv.Atoi: parsing %q: invalid syntax", s));
  }
  return pid;
}

// Moves the calling thread into the network namespace of the pid, opens a socket there and asks
// the kernel for that socket's namespace cookie. The process needs the rights that setns demands.
base::Result<uint64_t> getNorvakdNetnsCookie(const std::string& pidFile) {
  auto pid = getNorvakdPID(pidFile);
  if (!pid.ok()) return pid.error();
  std::string ns = base::Sprintf("/proc/%d/ns/net", *pid);
  int target = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return base::Errorf("couldn't get norvakd netns: %w", base::PathErrno("open", ns, errno));
  // The namespace is the calling thread's: this thread switches and switches back.
  int current = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (current < 0) {
    ::close(target);
    return base::Errorf("couldn't get current netns: %w", base::Errno(errno));
  }
  // Runs on each return below, after the error has been built from errno, and restores the
  // namespace before closing the descriptors.
  struct Back {
    int target, current;
    ~Back() {
      (void)::setns(current, CLONE_NEWNET);
      ::close(current);
      ::close(target);
    }
  } back{target, current};
  if (::setns(target, CLONE_NEWNET) != 0) return base::Errorf("couldn't switch to norvakd netns: %w", base::Errno(errno));
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Errorf("failed to create a socket in norvakd netns: %w", base::Errno(errno));
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  constexpr int kSONetnsCookie = 71;
  int rc = ::getsockopt(s, SOL_SOCKET, kSONetnsCookie, &cookie, &len);
  // close may overwrite errno, so the getsockopt result is saved first.
  int e = errno;
  ::close(s);
  if (rc != 0) return base::Errorf("failed to get netns cookie: %w", base::Errno(e));
  return cookie;
}

void consumer::handle(const base::Context& ctx, const dataplane::BindEvent& e) {
  auto f = toPortForward(e);
  if (!f.ok()) {
    Log().Error(f.error().Message());
    return;
  }
  // A release finds its count through this key, so it must give the same string as the bind did.
  std::string key = f->String();
  if (e.Type == dataplane::kBind) {
    // With two binds the count is 2, and the forward stays until the second release brings it to
    // 0.
    if (++counts_[key] > 1) return;
    Log().Infof("A container is binding %s", endpoint(e));
    if (auto err = d_.exposeVolatile(ctx, *f)) {
      Log().Error(err.Message());
      auto msg = base::Sprintf("Host Networking: failed to bind port %d on the host. Check if it is already in use", f->InPort);
      if (auto nerr = d_.notify(ctx, msg, "PortConflict")) Log().Error(nerr.Message());
    }
  } else if (e.Type == dataplane::kRelease) {
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    if (--it->second > 0) return;
    Log().Infof("A container is unbinding %s", endpoint(e));
    if (auto err = d_.unexpose(ctx, *f)) Log().Error(err.Message());
  }
}

base::Error LoadBPF(const base::Context& ctx, const LoadDeps& d) {
  auto cidr = d.tunnelryCIDR(ctx);
  if (!cidr.ok()) return cidr.error();
  if (auto err = d.listContainers(ctx)) return err;
  std::string cgroup = d.cgroupRoot + "/unified/norvak";
  // The path under unified wins when it exists; otherwise the folder directly below the root is
  // used.
  if (::access(cgroup.c_str(), F_OK) != 0) cgroup = d.cgroupRoot + "/norvak";
  auto cookie = getNorvakdNetnsCookie(d.pidFile);
  if (!cookie.ok()) return cookie.error();
  auto dp = dataplane::Dataplane::New(cgroup, *cookie, d.dataplane);
  if (!dp.ok()) return dp.error();
  std::shared_ptr<dataplane::Dataplane> plane = std::move(*dp);
  auto host = netutil::AddressParser{"", *cidr, "", ""}.HostIP();
  if (!host.ok()) return host.error();
  if (auto err = plane->Enable({host->begin(), host->end()}, kHostV6)) return err;

  base::Channel<dataplane::BindEvent> events;
  base::ErrGroup group(ctx);
  const base::Context& g = group.context();
  // The tasks borrow this function's locals by reference, so it must not return before they end;
  // group.Wait keeps it here.
  group.Go([&]() -> base::Error {
    g.Wait();
    plane->Close();
    return {};
  });
  group.Go([&] { return plane->WatchTraceEvents(g); });
  group.Go([&]() -> base::Error {
    // Lives inside this one task, so counts_ needs no lock.
    consumer c(d);
    while (auto e = events.Recv()) c.handle(g, *e);
    return {};
  });
  group.Go([&]() -> base::Error {
    auto err = plane->WatchBindEvents(g, events);
    // The consumer ends once its only sender has.
    events.Close();
    return err;
  });
  Log().Info("The dataplane has been configured...");
  return group.Wait();
}

}  // namespace norvak::osmason::init::hostnetwork
