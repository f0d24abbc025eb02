// The Kubernetes manager as the assembly builds it.
#pragma once

#include <functional>
#include <memory>

#include "common/cmd/corehost/internal/config/config.h"

namespace norvak::tunnelry {
class Implementation;
}
namespace norvak::corehost::kubernetes {
class Manager;
}
namespace norvak::corehost::handlers::notify {
class Handler;
}
namespace norvak::corehost::events {
class Dispatcher;
}

namespace norvak::corehost::config {

struct KubernetesParts {
  std::shared_ptr<kubernetes::Manager> manager;
  // The notification routes, which show the manager's questions, are built after it.
  std::function<void(std::shared_ptr<handlers::notify::Handler>)> setNotifier;
};

KubernetesParts NewKubernetes(const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
                              const std::shared_ptr<events::Dispatcher>& dispatcher,
                              std::shared_ptr<tunnelry::Implementation> ports,
                              std::shared_ptr<features::Query> features);

// The route group over the manager.
std::shared_ptr<ipc::Handler> NewKubernetesRoutes(const KubernetesParts& parts,
                                                  const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::config
