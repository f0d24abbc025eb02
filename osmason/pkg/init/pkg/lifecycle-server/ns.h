// Listeners inside a named network namespace ("services", the network through which the
// host and containers reach the VM's own services).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/conn.h"

namespace norvak::osmason::init::lifecycle::ns {

struct Address {
  std::string ip;
  int prefix_len = 0;
};

// The first IPv4 address of the namespace that is not a loopback one (its gateway address).
// Init's network task gives the namespace its address once the VM's settings have come, which
// can be after the servers that listen on it start: a namespace without one yet is looked at
// again until `wait` has passed or ctx ends.
base::Result<Address> GatewayAddress(const base::Context& ctx, const std::string& name, base::Duration wait);

// Listens on ip:port inside the namespace. The switch happens on a thread of its own that
// ends with the call, so no other work ever runs in the wrong namespace.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenTCP(const std::string& name, const std::string& ip, int port,
                                                            netconn::PeerCheck check);

}  // namespace norvak::osmason::init::lifecycle::ns
