// The file-share daemon as the assembly hands it to the parts that reach the shares: the engine
// API proxy's bind rewriting, the settings manager's reset and the task set.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/services/services.h"

namespace norvak::proxy {
class MountRewriter;
}
namespace norvak::corehost::component {
class Factory;
}
namespace norvak::corehost::syncwright {
class Daemon;
}

namespace norvak::corehost::config {

struct FileSharesParts {
  std::shared_ptr<syncwright::Daemon> daemon;
  // Sends binds inside a share to its copy in the VM.
  std::shared_ptr<::norvak::proxy::MountRewriter> rewriter;
  std::function<base::Error(const base::Context&)> deleteAndReset;
  // The supervised "syncwright daemon" task.
  std::function<::norvak::services::InitResult(const base::Context&)> task;
};

// The daemon over the VM's conduit, which corehost forwards to the host pipe
// "norvakSyncwrightConduit".
FileSharesParts NewFileShares(const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::config
