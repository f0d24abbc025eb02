// The volume-backup manager, its export log and scheduler, and the /volume routes over them.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/component/factory.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/services/services.h"

namespace norvak::corehost::volumebackup {
class Authenticator;
}

namespace norvak::corehost::config {

struct VolumeRoutes {
  std::shared_ptr<ipc::Handler> group;
  // The scheduler's supervised task.
  std::function<::norvak::services::InitResult(const base::Context&)> scheduler;
};

// The files live in the per-user local folder; firings use the backend's lifetime context.
VolumeRoutes NewVolumeRoutes(const base::Context& lifetime, const std::shared_ptr<component::Factory>& factory,
                             std::shared_ptr<volumebackup::Authenticator> credentials);

}  // namespace norvak::corehost::config
