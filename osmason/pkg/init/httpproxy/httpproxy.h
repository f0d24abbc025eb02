// init's "http proxy" task: the registry proxy (5555) and HTTP proxy (3128) ports of the
// services namespace, each connection relayed to its host service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/services/services.h"
#include "osmason/pkg/init/network/servicesns.h"

namespace norvak::osmason::init::httpproxy {

inline constexpr int kHubProxyPort = 5555;
inline constexpr int kHTTPProxyPort = 3128;

// Opens a connection to a host service by name.
using ServiceDialer = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&,
                                                                                 const std::string& service)>;
// Dials the guest socket "<dir>/<service>.sock" of a forwarded host service.
ServiceDialer GuestSocketDialer(std::string dir);

// TCP on every IPv4 address at `port`, sharing the port with other SO_REUSEPORT sockets.
base::Result<std::unique_ptr<netconn::Listener>> ListenTCPReusePort(int port);

struct forward {
  std::shared_ptr<netconn::Listener> listener;
  std::string service;
  ServiceDialer dial;

  // Relays each connection until ctx ends or accepting fails, accepting from the event loop;
  // finish then gets the failure (none at ctx's end) once no client is served any more. The
  // forward lives until then.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  void one(const base::Context& ctx, std::shared_ptr<netconn::Conn> client);
};

struct Listeners {
  std::shared_ptr<netconn::Listener> hub, http;
};
// Both ports, opened in the services namespace.
base::Result<Listeners> getHTTPProxyListeners(const network::ServicesNamespace& ns, int hub_port = kHubProxyPort,
                                              int http_port = kHTTPProxyPort);

services::InitResult startHTTPProxy(const base::Context& ctx, const network::ServicesNamespace& ns,
                                    ServiceDialer dial);

}  // namespace norvak::osmason::init::httpproxy
