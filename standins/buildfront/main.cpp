// An engine whose API takes the build engine upgrade, for tests: in front of podman's compatible
// engine API, which answers the upgrades with 404, it answers POST "/grpc" and "/session" with
// 101 and joins the connection to a build engine node's socket; every other connection is
// passed to the engine's socket as it is.
//
//   buildfront --listen <socket> --engine <engine socket> --craftmill <node socket>
//
// The listening socket exists once the program serves. One connection's first request decides
// where the whole connection goes, as the engine client opens a connection for each upgrade.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int dialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies both ways until either side ends, then closes both.
void join(int a, int b) {
  std::thread back([a, b] {
    char buf[64 << 10];
    for (ssize_t n; (n = ::read(b, buf, sizeof buf)) > 0;) {
      if (!writeAll(a, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(a, SHUT_WR);
  });
  char buf[64 << 10];
  for (ssize_t n; (n = ::read(a, buf, sizeof buf)) > 0;) {
    if (!writeAll(b, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(b, SHUT_WR);
  back.join();
  ::close(a);
  ::close(b);
}

void serve(int conn, const std::string& engine, const std::string& craftmill) {
  // The first request's head, bounded: an upgrade's head is small.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64 << 10)) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) {
      ::close(conn);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t end = head.find("\r\n\r\n");
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  const bool upgrade = requestLine.starts_with("POST /grpc ") || requestLine.starts_with("POST /session ");
  const int peer = dialUnix(upgrade ? craftmill : engine);
  if (peer < 0) {
    const char* refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    writeAll(conn, refusal, std::strlen(refusal));
    ::close(conn);
    return;
  }
  if (upgrade) {
    std::string proto = "h2c";
    for (size_t at = head.find("\r\n"); at != std::string::npos && at < end;) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next - at - 2);
      if (strncasecmp(line.c_str(), "Upgrade:", 8) == 0) proto = line.substr(line.find_first_not_of(' ', 8));
      at = next;
    }
    const std::string answer = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: " + proto + "\r\n\r\n";
    // Bytes after the head already belong to the upgraded protocol.
    if (!writeAll(conn, answer.data(), answer.size()) ||
        !writeAll(peer, head.data() + end + 4, head.size() - end - 4)) {
      ::close(peer);
      ::close(conn);
      return;
    }
  } else if (!writeAll(peer, head.data(), head.size())) {
    ::close(peer);
    ::close(conn);
    return;
  }
  join(conn, peer);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, engine, craftmill;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    else if (flag == "--engine") engine = argv[i + 1];
    else if (flag == "--craftmill") craftmill = argv[i + 1];
  }
  if (listen.empty() || engine.empty() || craftmill.empty()) {
    std::fprintf(stderr, "usage: buildfront --listen <socket> --engine <socket> --craftmill <socket>\n");
    return 2;
  }
  // Made under a temporary name and renamed, so that the socket exists only once it is served.
  const std::string tmp = listen + ".tmp";
  ::unlink(tmp.c_str());
  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", tmp.c_str());
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 64) != 0 ||
      ::rename(tmp.c_str(), listen.c_str()) != 0) {
    std::perror("buildfront: listen");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Each connection's thread ends with its connection; the process ends them all when stopped.
  std::vector<std::thread> conns;
  for (;;) {
    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    conns.emplace_back(serve, c, engine, craftmill);
  }
}
