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
// the VM's DNS forwarder; accessToken is the signed-in user's, which the download carries.
std::shared_ptr<handlers::registryaccess::Handler> NewRegistryAccessGroup(const std::shared_ptr<component::Factory>& factory,
                                                                          std::function<std::string()> accessToken);

// Adds the row "RAM policy updater": the group's updater; the sign-in service tells it of
// every sign-in change.
void AddRegistryAccessTask(TaskInits& tasks, std::shared_ptr<handlers::registryaccess::Handler> group);

}  // namespace norvak::corehost::config
