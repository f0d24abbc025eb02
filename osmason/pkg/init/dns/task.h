// init's "DNS" task: the VM's DNS server on port 53 of the services namespace, answering
// through the host's two DNS-over-gRPC services.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/network/servicesns.h"

namespace norvak::osmason::init::dns {

struct DNSSockets {
  int tcp = -1;
  int udp = -1;
};

// Binds TCP and UDP on `port` of every address of the services namespace; the calling
// thread is back in its own namespace on return, the sockets stay in the services one.
base::Result<DNSSockets> listenDNS(const network::ServicesNamespace& ns, uint16_t port = 53);

class Handler;

// What stands in front of the system upstream (the registry allow-list), with its own tasks.
struct SystemFront {
  std::shared_ptr<Handler> handler;
  std::function<base::Error(const base::Context&)> run;
};
using FrontSystem = std::function<base::Result<SystemFront>(const base::Context&, Handler* system)>;

// `hostServices`: the folder of the host services' guest sockets ("dns.internal.grpc.sock"
// and "dns.system.grpc.sock").
services::InitResult startDNS(const base::Context& ctx, const network::ServicesNamespace& ns,
                              const std::string& hostServices = "/run/host-services", uint16_t port = 53,
                              FrontSystem front = nullptr);

}  // namespace norvak::osmason::init::dns
