// The command-line configuration component as the settings manager, the installation route and
// the completion routes see it.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration.h"
#include "common/cmd/corehost/internal/handlers/clicompletion/clicompletion.h"
#include "common/cmd/corehost/internal/handlers/install/install.h"

namespace norvak::corehost::config {

std::shared_ptr<app::CmdlineConfiguration> CmdlineForSettings(
    std::shared_ptr<cmdlineconfiguration::CmdlineConfiguration> c);
std::shared_ptr<handlers::install::CLIConfiguration> CmdlineForInstall(
    std::shared_ptr<cmdlineconfiguration::CmdlineConfiguration> c);
std::shared_ptr<handlers::clicompletion::CmdlineConfiguration> CmdlineForCompletion(
    std::shared_ptr<cmdlineconfiguration::CmdlineConfiguration> c);

}  // namespace norvak::corehost::config
