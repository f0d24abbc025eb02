// The Kubernetes routes: the cluster's state and its stream for anyone; starting, stopping,
// resetting, pulling and the dashboard for callers on the host only, since a reset deletes the
// host's certificates and kubeconfig entries.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/subscriber.h"
#include "common/cmd/corehost/internal/handlers/kubernetes/kubernetes_settings.h"
#include "common/cmd/corehost/internal/kubernetes/manager.h"
#include "common/pkg/backend/kubernetes/kubernetes.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::kubernetes {

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<corehost::kubernetes::Manager> manager, const std::shared_ptr<component::Factory>& factory);
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;

  base::Result<backend::kubernetes::State> GetKubernetesState();
  base::Error StartKubernetes(const base::Context& ctx);
  base::Error StopKubernetes(const base::Context& ctx);
  base::Error ResetKubernetes(const base::Context& ctx);
  base::Error PullKubernetesImages(const base::Context& ctx);
  base::Result<backend::kubernetes::RunKubernetesDashboardResponse> RunKubernetesDashboard(const base::Context& ctx);

 private:
  std::shared_ptr<ipc::Events> events;
  std::shared_ptr<ipc::Events> dashboardEvents;
  std::shared_ptr<corehost::kubernetes::Manager> kubernetesManager;
  std::shared_ptr<component::Subscriber<ipc::ipcstream::Event>> kubernetesEvents;
  std::shared_ptr<component::Subscriber<ipc::ipcstream::Event>> kubernetesDashboardEvents;
  std::shared_ptr<component::SettingsUpdater<settings>> settingsUpdater;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<corehost::kubernetes::Manager> manager,
                                    const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::handlers::kubernetes
