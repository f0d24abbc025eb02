#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::lifecycle {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("proxy"));
  return *log;
}

// Copies both ways until both directions have ended (or the context has); each end of
// stream is passed on as a half-close.
void Relay(const base::Context& ctx, TrackedConn& client, platform::Conn& up) {
  int a = client.conn().fd(), b = up.fd();
  bool a_open = true, b_open = true;
  char buf[32 * 1024];
  while ((a_open || b_open) && !ctx.IsDone()) {
    pollfd p[3] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

base::Error RunGuestProxy(const base::Context& ctx, std::shared_ptr<CloseAllListener> l, const std::string& upstream) {
  auto [watch, stop_watch] = base::WithCancel(ctx);
  base::Task closer("proxy closer", [watch = watch, ctx, l] {
    watch.Wait();
    if (ctx.IsDone()) l->Close().IgnoreError();
  });
  std::mutex m;
  std::list<base::Task> conns;
  base::Error err;
  while (true) {
    auto c = l->Accept(ctx);
    if (!c) {
      if (!ctx.IsDone() && !base::Is(c.error(), base::ErrClosed)) err = base::Wrap(c.error(), "starting proxy");
      break;
    }
    if ((*c)->id() == 0) continue;  // arrived as the listener began to hold connections back
    std::shared_ptr<TrackedConn> conn = std::move(*c);
    std::lock_guard lock(m);
    std::erase_if(conns, [](const base::Task& t) { return t.Finished(); });
    conns.emplace_back("proxy connection", [ctx, conn, upstream] {
      auto up = platform::DialUnix(ctx, upstream);
      if (!up) {
        Log().Warnf("connecting to %s: %v", upstream, up.error());
        return;
      }
      Relay(ctx, *conn, **up);
    });
  }
  stop_watch();
  closer.Join();
  l->Close().IgnoreError();
  {
    std::lock_guard lock(m);
    conns.clear();
  }
  if (ctx.IsDone()) return ctx.Err();
  return err;
}

platform::PeerCheck UnixPeerCheck(const std::string& path) {
  return [path](int fd) -> base::Error {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Errno(errno);
    if (cred.uid == 0 || cred.uid == ::getuid()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXG) && cred.gid == st.st_gid) return {};
    return base::Errorf("peer uid %d gid %d may not use %s", cred.uid, cred.gid, path);
  };
}

platform::PeerCheck SameSubnetCheck(const std::string& ip, int prefix_len) {
  in_addr own{};
  ::inet_pton(AF_INET, ip.c_str(), &own);
  uint32_t mask = prefix_len <= 0 ? 0 : htonl(~uint32_t{0} << (32 - std::min(prefix_len, 32)));
  return [own, mask](int fd) -> base::Error {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Errno(errno);
    if (ss.ss_family != AF_INET) return base::Error::New("peer is not on the gateway's network");
    auto peer = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
    if ((peer.s_addr & mask) != (own.s_addr & mask)) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &peer, buf, sizeof(buf));
      return base::Errorf("peer %s is not on the gateway's network", buf);
    }
    return {};
  };
}

base::Result<std::unique_ptr<platform::Listener>> ListenerFromFd(int fd, const std::string& path,
                                                                 platform::PeerCheck check) {
  int type = 0, listening = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return base::Errno(errno);
  len = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return base::Errno(errno);
  if (type != SOCK_STREAM || !listening) return base::Errorf("descriptor %d is no listening stream socket", fd);
  return std::make_unique<platform::Listener>(fd, path, std::move(check), "");
}

}  // namespace norvak::osmason::init::lifecycle
