// The steps that turn a cluster's node containers into a cluster, and the context they share:
// the load balancer's configuration, every node's kubeadm file, kubeadm init, the pod network,
// the default storage class, kubeadm join and the wait for a Ready control plane.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/time.h"
#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/internal/apis/config/types.h"
#include "kubeclusters/pkg/internal/cli/status.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create::actions {

namespace config = pkg::internal::apis::config;

// Lives for one creation. The node list is read once, after provisioning, and shared by the
// steps, some of which read it from several threads.
class ActionContext {
 public:
  ActionContext(log::Logger& logger, pkg::internal::cli::Status& status, const config::Cluster& cfg,
                providers::Provider& provider)
      : Logger(logger), Status(status), Config(cfg), Provider(provider) {}
  base::Result<nodes::Nodes> Nodes();

  log::Logger& Logger;
  pkg::internal::cli::Status& Status;
  const config::Cluster& Config;
  providers::Provider& Provider;

 private:
  std::shared_mutex mu_;
  nodes::Nodes nodes_;
};

class Action {
 public:
  virtual ~Action() = default;
  virtual base::Error Execute(ActionContext& ctx) = 0;
};
using ActionPtr = std::unique_ptr<Action>;

ActionPtr NewLoadBalancer();
ActionPtr NewConfig();
ActionPtr NewKubeadmInit(bool skipKubeProxy);
ActionPtr NewInstallCNI();
ActionPtr NewInstallStorage();
ActionPtr NewKubeadmJoin();
ActionPtr NewWaitForReady(base::Duration wait);

inline constexpr const char* KubeadmConfigPath = "/kubox/kubeadm.conf";
inline constexpr const char* AdminKubeconfigArg = "--kubeconfig=/etc/kubernetes/admin.conf";

// A node's rendered kubeadm file with the cluster's patches, then the node entry's, applied and
// the documents' patch-addressing metadata taken out again.
base::Result<std::string> PatchKubeadmConfig(const std::string& rendered, const config::Cluster& cluster,
                                             const config::Node& node);

// "'True True'": kubectl's statuses of the control-plane nodes between the quotes the query asks for.
bool ControlPlaneReady(const std::string& firstLine);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::create::actions
