// A UDP socket and a TCP listener on one loopback port, and dig pointed at them; Unix
// listeners for the host services behind the VM's server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "osmason/pkg/init/dns/server.h"

namespace norvak::osmason::init::dns::testing {

// Keeps every reply a handler writes.
class Recorder : public ResponseWriter {
 public:
  base::Error WriteMsg(const Msg& m) override {
    written.push_back(m);
    return {};
  }
  std::vector<Msg> written;
};

struct LoopbackPort {
  int udp = -1, tcp = -1, port = 0;

  LoopbackPort() {
    for (int attempt = 0; attempt < 20 && tcp < 0; ++attempt) Bind();
  }
  ~LoopbackPort() {
    if (udp >= 0) ::close(udp);
    if (tcp >= 0) ::close(tcp);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  bool ok() const { return tcp >= 0; }

  // dig's output for a query to this port (one try, no waiting on a lost packet).
  std::string Dig(std::vector<std::string> args, std::string* err = nullptr) const {
    std::vector<std::string> all = {"@127.0.0.1", "-p", std::to_string(port), "+time=10", "+tries=1"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command dig("dig", all);
    auto [out, e] = dig.Output();
    if (err != nullptr && e) *err = e.Message();
    return out;
  }

 private:
  void Bind() {
    if (udp >= 0) ::close(udp);
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t, 64) != 0) {
      ::close(t);
      return;
    }
    tcp = t;
  }
};

// A Unix socket listening at path (one left there before is replaced), or -1.
inline int ListenUnix(const std::string& path) {
  ::unlink(path.c_str());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) {
    ::close(l);
    return -1;
  }
  return l;
}

// The ";; flags: ..." line of dig's output.
inline std::string FlagsLine(const std::string& out) {
  auto at = out.find(";; flags:");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

}  // namespace norvak::osmason::init::dns::testing
