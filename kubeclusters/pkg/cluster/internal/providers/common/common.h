// What the node providers do alike: wait for a line in a command's output, choose free host
// ports, collect a node's system logs into host files, build the nodes' proxy environment and
// name the nodes.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/regex.h"
#include "kubeclusters/pkg/cluster/nodes/types.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::common {

// A node container whose init system reached its multi-user target (or runs cgroup v1).
const base::Regexp& NodeReachedCgroupsReadyRegexp();
// The command's output (both streams) read line by line until a line matches; the command is
// left to its context, which should end it.
base::Error WaitUntilLogRegexpMatches(const base::Context& ctx, exec::CmdPtr cmd, const base::Regexp& re);

// A port held open until release, so that two picks of one step never get the same one.
class PortReservation {
 public:
  PortReservation() = default;
  explicit PortReservation(int fd) : fd_(fd) {}
  PortReservation(PortReservation&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PortReservation& operator=(PortReservation&& o) noexcept;
  ~PortReservation() { Release(); }
  void Release();

 private:
  int fd_ = -1;
};

struct FreePort {
  int32_t Port = 0;
  PortReservation Reservation;
};
// -1: 0 (the engine chooses); 0: a free port of the address; any other port as it is.
base::Result<FreePort> PortOrGetFreePort(int32_t port, const std::string& listenAddr);
base::Result<FreePort> GetFreePort(const std::string& listenAddr);

// The node's version file, journal, kubelet and containerd journals and image list, each into
// its own file of dir, all at once.
base::Error CollectLogs(nodes::Node& node, const std::string& dir);
// A file for a node's logs, which may hold tokens: folders 0700, the file 0600, truncated.
base::Result<int> FileOnHost(const std::string& path);

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (each also in lower case) from lookup, with the
// cluster's subnets added to the no-proxy list when any is set.
std::map<std::string, std::string> GetProxyEnvs(const pkg::internal::apis::config::Cluster& cfg,
                                                const std::function<std::string(const std::string&)>& lookup);

// "<cluster>-<role>", then "<cluster>-<role>2", ... per role.
std::function<std::string(const std::string&)> MakeNodeNamer(const std::string& cluster);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::common
