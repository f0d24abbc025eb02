// The development environments' figures for the heartbeat, asked of the development-environments
// server over its host pipe.
#pragma once

#include <memory>
#include <string>

#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"

namespace norvak::corehost::analytics::collectors::devenvs {

// pipe: the server's host pipe. A server that does not answer, or answers something else than
// its figures, leaves them unset.
std::shared_ptr<::norvak::corehost::analytics::heartbeat::Collector> NewCollector(const std::string& pipe);

// Registers NewCollector(pipe) as "devenvs".
void RegisterCollector(::norvak::corehost::analytics::heartbeat::Heartbeat& hb, const std::string& pipe);

}  // namespace norvak::corehost::analytics::collectors::devenvs
