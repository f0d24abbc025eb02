// The registry access policy's route group and task as the assembly runs them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/config/httpproxy.h"
#include "common/cmd/corehost/internal/handlers/registryaccess/registryaccess.h"

namespace norvak::corehost::config {

// The "/registry/access" group around the policy updater, which feeds the system HTTP proxy and
// the VM's DNS forwarder; the token it downloads with is the stored sign-in's.
std::shared_ptr<handlers::registryaccess::Handler> NewRegistryAccessGroup(const std::shared_ptr<component::Factory>& factory);

// Adds the row "RAM policy updater": the group's updater, told the stored sign-in state first.
void AddRegistryAccessTask(TaskInits& tasks, const std::shared_ptr<component::Factory>& factory,
                           std::shared_ptr<handlers::registryaccess::Handler> group);

}  // namespace norvak::corehost::config
