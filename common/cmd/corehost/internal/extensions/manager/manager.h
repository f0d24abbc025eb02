// The extension manager API on its own pipe: the extension operations with their progress
// streams, the installed list and the extension events; at each start the installed
// extensions' sockets are exposed again.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/conn.h"

namespace norvak::corehost::extensions::manager {

// \\.\pipe\norvakExtensionManagerAPI, with the integration-test prefix in test mode.
std::string PipePath();

base::Error RunWithListener(const base::Context& ctx, platform::Listener& listener);

}  // namespace norvak::corehost::extensions::manager
