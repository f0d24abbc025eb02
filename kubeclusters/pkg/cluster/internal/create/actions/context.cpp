#include <mutex>

#include "kubeclusters/pkg/cluster/internal/create/actions/actions.h"

namespace norvak::kubeclusters::pkg::cluster::internal::create::actions {

base::Result<nodes::Nodes> ActionContext::Nodes() {
  {
    std::shared_lock lock(mu_);
    if (!nodes_.empty()) return nodes_;
  }
  auto listed = Provider.ListNodes(Config.Name);
  if (!listed.ok()) return listed.error();
  // An empty listing is not kept, so the next step lists again.
  if (!listed->empty()) {
    std::unique_lock lock(mu_);
    nodes_ = *listed;
  }
  return *listed;
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::create::actions
