// After each start of the extension manager, once the backend's forwarding answers, every
// installed extension's socket is exposed on its host pipe again (the forwarding table starts
// empty with every backend start).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/extensions/extensionmanager/manager.h"

namespace norvak::extensions::restart {

base::Error RestartExtensions(const base::Context& ctx, extensionmanager::ExtensionManager& manager,
                              extensionmanager::SocketForwarder& forwarder);

}  // namespace norvak::extensions::restart
