#include "osmason/pkg/init/pkg/lifecycle-server/ns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/task.h"

namespace norvak::osmason::init::lifecycle::ns {

namespace {

// Runs fn on a fresh thread switched into the namespace; the thread is thrown away after.
base::Error InNamespace(const std::string& name, const std::function<base::Error()>& fn) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::Errorf("finding network namespace name %s: %w", name, base::Errno(EINVAL));
  }
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("finding network namespace name %s: %w", name, base::Errno(errno));
  base::Error err;
  // A thread of its own: it leaves the process's namespace and ends there.
  base::Task t("netns", [&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      err = base::Errorf("entering network namespace %s: %w", name, base::Errno(errno));
      return;
    }
    err = fn();
  });
  t.Join();
  ::close(fd);
  return err;
}

base::Result<Address> FirstIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Wrap(base::Errno(errno), "listing addresses");
  base::Result<Address> out = base::Error::New("no IPv4 address outside loopback");
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    int prefix = 32;
    if (a->ifa_netmask) prefix = __builtin_popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out = Address{buf, prefix};
    break;
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

base::Result<Address> GatewayAddress(const base::Context& ctx, const std::string& name, base::Duration wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    base::Result<Address> out = base::Error::New("not looked up");
    bool inside = false;
    base::Error err = InNamespace(name, [&]() -> base::Error {
      inside = true;
      out = FirstIPv4();
      return out ? base::Error() : out.error();
    });
    if (!err) return out;
    // Only a namespace without its address yet is worth waiting for; a missing one is not.
    if (!inside || std::chrono::steady_clock::now() >= until) return err;
    if (ctx.WaitFor(std::chrono::milliseconds(20))) return base::Wrap(ctx.Cause(), err.Message());
  }
}

base::Result<std::unique_ptr<netconn::SocketListener>> ListenTCP(const std::string& name, const std::string& ip, int port,
                                                            netconn::PeerCheck check) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return base::Errorf("listen tcp %s:%d: invalid address", ip, port);
  int fd = -1;
  if (auto err = InNamespace(name, [&]() -> base::Error {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return base::Errno(errno);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
          int e = errno;
          ::close(fd);
          fd = -1;
          return base::Wrap(base::Errno(e), base::Sprintf("listen tcp %s:%d", ip, port));
        }
        return {};
      })) {
    return err;
  }
  return std::make_unique<netconn::SocketListener>(fd, base::Sprintf("%s:%d", ip, port), std::move(check), "");
}

}  // namespace norvak::osmason::init::lifecycle::ns
