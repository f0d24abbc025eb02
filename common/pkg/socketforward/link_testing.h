// For the tests of what the host–VM link carries: two multiplexers over a Unix socket pair, each
// end a stream transport as the link's ends are.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <utility>

#include "base/task.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "platform/netconn/conn.h"

namespace norvak::socketforward::testing {

// The host's and the VM's end, both through their handshake; null ones when it failed. Neither
// runs yet.
inline std::pair<std::shared_ptr<libproxy::Multiplexer>, std::shared_ptr<libproxy::Multiplexer>> LinkedMultiplexers() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  auto socket = [](int fd) -> std::shared_ptr<netconn::Conn> {
    return std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", "local"}, netconn::Addr{"unix", "remote"});
  };
  std::shared_ptr<netconn::Conn> h = socket(fds[0]), v = socket(fds[1]);
  base::Result<std::shared_ptr<libproxy::Multiplexer>> vm = base::Errorf("not made");
  base::Task vm_side("vm handshake", [&] {
    vm = libproxy::NewMultiplexer("vm", libproxy::NewConnTransport(v), libproxy::PeerType::Engine);
  });
  auto host = libproxy::NewMultiplexer("host", libproxy::NewConnTransport(h), libproxy::PeerType::Host);
  vm_side.Join();
  if (!host.ok() || !vm.ok()) return {};
  return {*host, *vm};
}

}  // namespace norvak::socketforward::testing
