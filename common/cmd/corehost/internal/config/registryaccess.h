// The registry access policy's task as the assembly runs it.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/config/httpproxy.h"

namespace norvak::corehost::config {

// Adds the row "RAM policy updater": the policy updater, feeding the system HTTP proxy and the
// VM's DNS forwarder.
void AddRegistryAccessTask(TaskInits& tasks, const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::config
