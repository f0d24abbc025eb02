// TCP ports for tests and benchmarks on a shared machine: never a fixed port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/testmain/ports.h"

namespace norvak::e2e {

// A TCP socket bound on every address of this machine to a port the system chose, and the
// port (0 on failure).
inline std::pair<int, int> bindAnyPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  return {fd, port};
}

// A port free for TCP and UDP on every address now, that no other program's outgoing
// connection takes before the test's server binds it (0 on failure).
inline int freePort() { return testmain::FreeServerPort(); }

}  // namespace norvak::e2e
