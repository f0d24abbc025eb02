// The actions of the engine switch and shutdown tool, each one or two calls of the backend.
#pragma once

#include <ostream>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/backend/client.h"

namespace norvak::shellgate::operations {

// Toggles the engine: the Linux engine when the Windows engine is current, else the Windows one.
std::pair<bool, base::Error> SwitchDaemon(const base::Context& ctx, backend::Client& client);
// Switched is true only when a switch request was sent and succeeded.
std::pair<bool, base::Error> SwitchLinuxEngine(const base::Context& ctx, backend::Client& client);
std::pair<bool, base::Error> SwitchWindowsEngine(const base::Context& ctx, backend::Client& client);
base::Error Shutdown(const base::Context& ctx, backend::Client& client);
// The shared host folders, joined with "," and a line feed.
base::Error GetFileSharingDirectories(std::ostream& out, backend::Client& client);
// Whether the Windows-containers engine is current; an unreadable answer is the Linux engine.
bool UseWindowsContainers(backend::Client& client);

}  // namespace norvak::shellgate::operations
