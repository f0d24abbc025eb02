// The update checker and its routes, as the backend assembles them.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/cmd/corehost/internal/handlers/update/update.h"
#include "common/cmd/corehost/internal/telemetrylink/telemetry.h"
#include "common/cmd/corehost/internal/update/checker.h"

namespace norvak::corehost::config {

struct UpdateParts {
  std::shared_ptr<update::Checker> checker;
  std::shared_ptr<handlers::update::Handler> routes;
};

UpdateParts NewUpdater(const std::shared_ptr<component::Factory>& factory,
                       std::shared_ptr<telemetrylink::Telemetry> tracker,
                       std::shared_ptr<features::Broadcaster> broadcaster, bool developerMode, bool unattended);

}  // namespace norvak::corehost::config
