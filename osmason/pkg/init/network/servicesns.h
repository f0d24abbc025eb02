// The "services" network namespace: init's own network services (DNS, HTTP proxies) listen
// there, joined to the VM's root namespace by the veth pair services1 (root) / services0.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/services/services.h"

namespace norvak::osmason::init::network {

struct ServicesNamespace {
  // Where the namespace is published for other processes.
  std::string netnsDir = "/run/netns";
  // The internal network (the TunnelryCIDR setting), read when the addresses are assigned.
  std::function<base::Result<std::string>(const base::Context&)> tunnelryCIDR;
  bool ipv6Supported = true;

  std::string Path() const { return netnsDir + "/services"; }
};

// True when the kernel offers IPv6.
bool ipv6Supported();

// Creates the namespace and the pair (down, no addresses) and brings the namespace's lo up;
// the calling thread ends in the namespace it started in.
base::Error createServicesNamespace(const ServicesNamespace& ns);
// Gives the pair its addresses and routes, in both namespaces.
base::Error setServicesIPs(const base::Context& ctx, const ServicesNamespace& ns);
services::InitResult startServicesNamespace(const base::Context& ctx, const ServicesNamespace& ns);

// Switches the calling thread into the services namespace. Sockets opened until the
// returned operation runs (on the same thread) belong to it.
base::Result<std::function<void()>> enterServicesNamespace(const ServicesNamespace& ns);

// Runs fn on the calling thread inside the services namespace, then comes back; fn's result
// or the error of entering.
template <typename F>
auto inServicesNamespace(const ServicesNamespace& ns, F&& fn) -> decltype(fn()) {
  auto exit = enterServicesNamespace(ns);
  if (!exit.ok()) return exit.error();
  struct Leave {
    std::function<void()>& f;
    ~Leave() { f(); }
  } leave{*exit};
  return fn();
}

}  // namespace norvak::osmason::init::network
