#include "platform/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/netconn/nodelay.h"

namespace norvak::platform {

namespace {

// For a socket of our own made with SOCK_NONBLOCK and no other status flag: one call, where
// reading the flags first would cost a second on every dial.
void SetBlocking(int fd) { fcntl(fd, F_SETFL, 0); }

// Waits until `fd` shows `events` or the context ends. Returns the context's error then.
base::Error WaitFd(const base::Context& ctx, int fd, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {ctx.DoneFd(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    if (ctx.IsDone()) return ctx.Err();
    if (fds[0].revents != 0) return {};
  }
}

struct UnixAddr {
  sockaddr_un sa{};
  socklen_t len = 0;
};

base::Result<UnixAddr> MakeUnixAddr(std::string_view path, std::string_view op) {
  UnixAddr a;
  a.sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.sa.sun_path)) {
    return netconn::SocketOpError(op, "unix", path, op == "dial" ? "connect" : "bind", EINVAL);
  }
  std::memcpy(a.sa.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path.front() == '@') {
    // An abstract name is all its bytes, without a terminating NUL: a peer that names it
    // otherwise (gRPC's "unix-abstract:" among them) reaches another socket.
    a.sa.sun_path[0] = '\0';
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return a;
}

// The abstract namespace has no files: nothing to protect by a mode, nothing stale to replace
// and nothing left when the process dies, however it dies.
base::Result<std::unique_ptr<netconn::SocketListener>> listenAbstract(const UnixAddr& addr, std::string_view path,
                                                                      netconn::PeerCheck check) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return netconn::SocketOpError("listen", "unix", path, "socket", errno);
  const char* step = "bind";
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) == 0;
  if (ok) {
    step = "listen";
    ok = listen(fd, SOMAXCONN) == 0;
  }
  if (!ok) {
    int e = errno;
    ::close(fd);
    return netconn::SocketOpError("listen", "unix", path, step, e);
  }
  return std::make_unique<netconn::SocketListener>(fd, std::string(path), std::move(check), "");
}

// Connects `fd` (non-blocking) to `sa`, honouring the context. Unix sockets answer a full
// backlog with EAGAIN and offer nothing to wait on, so those attempts are repeated.
base::Error ConnectFd(const base::Context& ctx, int fd, const sockaddr* sa, socklen_t len, std::string_view net,
                      std::string_view addr) {
  for (;;) {
    if (connect(fd, sa, len) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN && net == "unix") {
      if (ctx.WaitFor(std::chrono::milliseconds(5))) return ctx.Err();
      continue;
    }
    if (e != EINPROGRESS) return netconn::SocketOpError("dial", net, addr, "connect", e);
    if (auto err = WaitFd(ctx, fd, POLLOUT)) return err;
    int soerr = 0;
    socklen_t l = sizeof(soerr);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return netconn::SocketOpError("dial", net, addr, "connect", soerr);
    return {};
  }
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("address " + std::string(host_port) + ": missing port in address");
  }
  std::string host(host_port.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, std::string(host_port.substr(colon + 1)));
}

struct InetAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
};

base::Result<InetAddr> MakeInetAddr(std::string_view host_port) {
  auto hp = SplitHostPort(host_port);
  if (!hp.ok()) return hp.error();
  auto& [host, port_text] = *hp;
  char* end = nullptr;
  unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535) {
    return base::Error::New("address " + std::string(host_port) + ": invalid port");
  }
  InetAddr a;
  if (host.empty()) host = "127.0.0.1";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    return base::Error::New("address " + std::string(host_port) + ": not a numeric IP address");
  }
  return a;
}

}  // namespace

std::unique_ptr<netconn::FdConn> NewConn(int fd, const std::string& network, std::string remote) {
  return std::make_unique<netconn::FdConn>(fd, netconn::Addr{network, ""}, netconn::Addr{network, std::move(remote)});
}

// ---- peers ----

base::Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Wrap(base::Errno(errno), "reading peer credentials");
  }
  return cred.uid;
}

netconn::PeerCheck AllowUIDs(std::vector<uid_t> uids) {
  if (uids.empty()) uids = {geteuid(), 0};
  return [uids = std::move(uids)](int fd) -> base::Error {
    auto uid = PeerUID(fd);
    if (!uid.ok()) return uid.error();
    if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) {
      return base::Error::New("peer uid " + std::to_string(*uid) + " is not allowed");
    }
    return {};
  };
}

// ---- Unix sockets ----

base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnix(std::string_view path, mode_t mode,
                                                                 netconn::PeerCheck check) {
  auto addr = MakeUnixAddr(path, "listen");
  if (!addr.ok()) return addr.error();
  if (path.front() == '@') return listenAbstract(*addr, path, std::move(check));
  std::string p(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return netconn::SocketOpError("listen", "unix", path, "socket", errno);
  // The socket file is made without any access so that no connect can slip in before the
  // chmod. The socket's own mode does that (the file takes it at bind); the process's umask
  // would do it for every file that other threads create meanwhile too.
  if (fchmod(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return netconn::SocketOpError("listen", "unix", path, "socket", e);
  }
  auto bind_once = [&]() { return bind(fd, reinterpret_cast<const sockaddr*>(&addr->sa), addr->len); };
  if (bind_once() != 0) {
    int e = errno;
    struct stat st {};
    if (e == EADDRINUSE && lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Replace the file only when it is stale: a live server must keep its socket.
      auto probe = DialUnix(base::Context::Background(), path);
      if (probe.ok()) {
        ::close(fd);
        return netconn::SocketOpError("listen", "unix", path, "bind", EADDRINUSE);
      }
      ::unlink(p.c_str());
      if (bind_once() != 0) e = errno;
      else e = 0;
    }
    if (e != 0) {
      ::close(fd);
      return netconn::SocketOpError("listen", "unix", path, "bind", e);
    }
  }
  // Listening before the chmod: its change of mode is the one sign of readiness a dialer that
  // watches the folder can see (listening itself changes nothing there), and until then only a
  // dialer that ignores file modes gets in, which it could do after the chmod as well.
  if (listen(fd, SOMAXCONN) != 0 || chmod(p.c_str(), mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return netconn::SocketOpError("listen", "unix", path, "listen", e);
  }
  return std::make_unique<netconn::SocketListener>(fd, p, std::move(check), p);
}

base::Result<std::unique_ptr<netconn::FdConn>> DialUnix(const base::Context& ctx, std::string_view path,
                                                        const std::string& network) {
  if (auto err = ctx.Err()) return err;
  auto addr = MakeUnixAddr(path, "dial");
  if (!addr.ok()) return addr.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return netconn::SocketOpError("dial", "unix", path, "socket", errno);
  if (auto err = ConnectFd(ctx, fd, reinterpret_cast<const sockaddr*>(&addr->sa), addr->len, "unix", path)) {
    ::close(fd);
    return err;
  }
  SetBlocking(fd);
  return NewConn(fd, network, std::string(path));
}

// ---- TCP ----

base::Result<std::unique_ptr<netconn::SocketListener>> ListenTCP(std::string_view host_port) {
  auto addr = MakeInetAddr(host_port);
  if (!addr.ok()) return addr.error();
  int fd = socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return netconn::SocketOpError("listen", "tcp", host_port, "socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr->ss), addr->len) != 0 || listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return netconn::SocketOpError("listen", "tcp", host_port, "bind", e);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return std::make_unique<netconn::SocketListener>(fd, netconn::InetAddrText(bound), nullptr, "");
}

base::Result<std::unique_ptr<netconn::FdConn>> DialTCP(const base::Context& ctx, std::string_view host_port) {
  if (auto err = ctx.Err()) return err;
  auto addr = MakeInetAddr(host_port);
  if (!addr.ok()) return addr.error();
  int fd = socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return netconn::SocketOpError("dial", "tcp", host_port, "socket", errno);
  if (auto err = ConnectFd(ctx, fd, reinterpret_cast<const sockaddr*>(&addr->ss), addr->len, "tcp", host_port)) {
    ::close(fd);
    return err;
  }
  SetBlocking(fd);
  netconn::SetNoDelay(fd);
  return NewConn(fd, "tcp", std::string(host_port));
}

}  // namespace norvak::platform
