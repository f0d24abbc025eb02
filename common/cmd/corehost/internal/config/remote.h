// The remote engines' parts of the assembly: the plug-in daemons' manager, which the task
// "Cloud manager" runs, and the two daemons' route groups over their clients.
#pragma once

#include <functional>
#include <memory>

#include "common/cmd/corehost/internal/config/config.h"
#include "common/pkg/services/services.h"

namespace norvak::corehost::clicontext {
class Watcher;
}
namespace norvak::corehost::handlers::cloud {
class Handler;
}
namespace norvak::corehost::handlers::cadenza {
class Handler;
}

namespace norvak::corehost::config {

struct RemoteParts {
  std::shared_ptr<handlers::cloud::Handler> cloudGroup;
  std::shared_ptr<handlers::cadenza::Handler> cadenzaGroup;
  std::function<::norvak::services::InitResult(const base::Context&)> manager;
};

RemoteParts NewRemoteParts(Completed& c, const std::shared_ptr<features::Manager>& features,
                           const std::shared_ptr<clicontext::Watcher>& cliContexts);

}  // namespace norvak::corehost::config
