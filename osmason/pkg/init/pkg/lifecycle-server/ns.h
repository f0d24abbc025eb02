// Listeners inside a named network namespace ("services", the network through which the
// host and containers reach the VM's own services).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle::ns {

struct Address {
  std::string ip;
  int prefix_len = 0;
};

// The first IPv4 address of the namespace that is not a loopback one (its gateway address).
base::Result<Address> GatewayAddress(const std::string& name);

// Listens on ip:port inside the namespace. The switch happens on a thread of its own that
// ends with the call, so no other work ever runs in the wrong namespace.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenTCP(const std::string& name, const std::string& ip, int port,
                                                            netconn::PeerCheck check);

}  // namespace norvak::osmason::init::lifecycle::ns
