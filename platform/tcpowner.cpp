#include "platform/tcpowner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/format.h"

namespace norvak::platform {
namespace {

// An IPv4 "address:port" in the table's form: the address's four bytes as one native word in
// hexadecimal, then the port.
base::Result<std::string> tableForm(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("no port in %q", hostPort);
  const std::string host(hostPort.substr(0, colon));
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return base::Errorf("not an IPv4 address: %q", host);
  unsigned port = 0;
  const std::string p(hostPort.substr(colon + 1));
  if (std::sscanf(p.c_str(), "%u", &port) != 1 || port > 65535) return base::Errorf("bad port in %q", hostPort);
  uint32_t word = 0;
  std::memcpy(&word, &a, sizeof word);
  char out[16];
  std::snprintf(out, sizeof out, "%08X:%04X", word, port);
  return std::string(out);
}

}  // namespace

base::Result<bool> TCPPeerIsThisProcess(std::string_view peer, std::string_view local) {
  auto from = tableForm(peer);
  if (!from.ok()) return from.error();
  auto to = tableForm(local);
  if (!to.ok()) return to.error();
  std::ifstream table("/proc/net/tcp");
  if (!table) return base::Errorf("reading /proc/net/tcp: %w", base::Errno(errno));
  std::string line;
  std::getline(table, line);  // the header
  std::string inode;
  while (std::getline(table, line)) {
    char sl[16], localAddr[32], remoteAddr[32], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0, ino = 0;
    if (std::sscanf(line.c_str(), " %15s %31s %31s %7s %39s %39s %15s %lu %*d %lu", sl, localAddr, remoteAddr, st,
                    queues, timer, retr, &uid, &ino) != 9) {
      continue;
    }
    if (*from == localAddr && *to == remoteAddr) {
      inode = "socket:[" + std::to_string(ino) + "]";
      break;
    }
  }
  if (inode.empty()) return false;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return base::Errorf("reading /proc/self/fd: %w", base::Errno(errno));
  bool own = false;
  char target[64];
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (inode.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
      own = true;
      break;
    }
  }
  ::closedir(fds);
  return own;
}

}  // namespace norvak::platform
