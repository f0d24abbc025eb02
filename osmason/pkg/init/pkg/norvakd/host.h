// What fits the engine daemon into the VM and the host: its metrics port published on the
// host, the NFS client services, the iptables lock, the host's address, the VM's own
// address and the daemon's cgroup.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_types.h"
#include "base/result.h"
#include "common/pkg/backend/ports/ports.h"

namespace norvak::backend {
class Client;
}

namespace norvak::osmason::init::norvakd {

using DaemonJSON = std::map<std::string, base::json::Any>;

// The engine configuration file as a map of its members.
base::Result<DaemonJSON> getDaemonJSON(const std::string& path = "/run/config/norvak/daemon.json");
// The publication of "metrics-addr"; none (logged) when it is missing or malformed.
std::optional<backend::ports::PortForward> metricsPort(const DaemonJSON& cfg);
// Publishes the metrics port on the host when the configuration names one.
base::Error exposeMetrics(backend::Client& client, const std::string& path = "/run/config/norvak/daemon.json");

struct NFSOptions {
  std::string service = "/usr/sbin/service";
  std::string state_dir = "/var/lib/nfs/sm";
  // A log writer of the given name (a descriptor the caller closes).
  std::function<base::Result<int>(const std::string&)> new_logger;
};
// Starts rpcbind and nfs-common.
base::Error startNFS(const base::Context& ctx, const NFSOptions& opts);
// Makes sure the iptables lock file exists, leaving an existing one as it is.
base::Error ensureIPTablesReady(const std::string& path = "/run/xtables.lock");
// The first address the system's resolver gives for name (looked up fully qualified).
base::Result<std::string> resolveHostIP(const std::string& name);
// The first IPv4 address of the interface.
base::Result<std::string> getIPv4Address(const std::string& iface);
// The first of roots that holds "cgroup.controllers".
base::Result<std::string> getCgroup2Root(const std::vector<std::string>& roots = {"/sys/fs/cgroup/unified",
                                                                                 "/sys/fs/cgroup"});
// Moves pid into the cgroup called name, creating it when missing.
base::Error addToCgroup(pid_t pid, const std::string& name,
                        const std::vector<std::string>& roots = {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"});

}  // namespace norvak::osmason::init::norvakd
