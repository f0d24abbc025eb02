// Ports for test servers on a shared machine: never a fixed one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace norvak::testmain {

// A port free for both TCP and UDP on every address now, below the range the kernel hands out
// to sockets that bind no port of their own. A port the kernel chose is in that range: between
// the pick and the server's own bind (or a server's restart on it) any program's outgoing
// connection may take it, and the server then fails with "address already in use".
inline int FreeServerPort() {
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  constexpr int kLow = 10000;
  const int span = std::max(ephemeralLow - kLow, 1);
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = kLow + static_cast<int>(rng() % static_cast<unsigned>(span));
    bool free = true;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      free = free && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) return port;
  }
  return 0;
}

}  // namespace norvak::testmain
