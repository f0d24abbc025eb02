// The running half of the "host network" task: the dataplane loaded with the engine's cgroup
// and network namespace, and every bind it reports published on the host until it is
// released.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/ports/ports.h"
#include "osmason/pkg/init/hostnetwork/dataplane/dataplane.h"

namespace norvak::osmason::init::hostnetwork {

struct LoadDeps {
  // The TunnelryCIDR setting.
  std::function<base::Result<std::string>(const base::Context&)> tunnelryCIDR;
  // Lists the engine's containers once, through its raw socket: the engine is up.
  std::function<base::Error(const base::Context&)> listContainers;
  std::function<base::Error(const base::Context&, const backend::ports::PortForward&)> exposeVolatile, unexpose;
  std::function<base::Error(const base::Context&, const std::string& message, const std::string& type)> notify;
  std::string cgroupRoot = "/sys/fs/cgroup";
  std::string pidFile = "/run/desktop/norvak.pid";
  dataplane::Options dataplane;
};

// Blocks while the dataplane runs; no error once ctx ends.
base::Error LoadBPF(const base::Context& ctx, const LoadDeps& d);

base::Result<backend::ports::PortForward> toPortForward(const dataplane::BindEvent& e);
// The whole content of the pid file as a decimal number.
base::Result<int> getNorvakdPID(const std::string& pidFile);
base::Result<uint64_t> getNorvakdNetnsCookie(const std::string& pidFile);

// Publishes each forward once however many sockets bind it, and withdraws it with the last.
class consumer {
 public:
  explicit consumer(const LoadDeps& d) : d_(d) {}
  void handle(const base::Context& ctx, const dataplane::BindEvent& e);

 private:
  const LoadDeps& d_;
  std::map<std::string, int> counts_;
};

}  // namespace norvak::osmason::init::hostnetwork
