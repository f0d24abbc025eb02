// The extension manager API on its own pipe: the extension operations with their progress
// streams, the installed list and the extension events; at each start the installed
// extensions' sockets are exposed again.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/extensions/handlers/handlers.h"
#include "common/pkg/ipc/server.h"
#include "platform/conn.h"

namespace norvak::corehost::extensions::manager {

// Every request, the built-in routes and unknown paths too, passes only while extensions are
// enabled; the settings are read anew each time.
ipc::InterceptorFunc ExtensionsEnabled(handlers::SettingsGetter settings);

// \\.\pipe\norvakExtensionManagerAPI, with the integration-test prefix in test mode.
std::string PipePath();

// Serves from the process's event loop, holding no thread while idle; `finish` is called once,
// after the server has shut down (at the context's end) or with the start-up's failure.
void StartWithListener(const base::Context& ctx, netconn::SocketListener& listener, std::function<void(base::Error)> finish);

}  // namespace norvak::corehost::extensions::manager
