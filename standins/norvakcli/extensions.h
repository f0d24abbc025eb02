// The image and container commands the extension manager runs through the command-line tool.
#pragma once

#include <string>

#include "base/cmdline.h"
#include "base/result.h"
#include "cli/flags/options.h"

namespace norvak::standins::norvakcli {

// The engine's local socket as podman names it: an "npipe://" address is the pipe's Unix socket
// here, which podman reaches as "unix://"; it knows no other scheme of the engine's.
base::Result<std::string> EngineSocket(const std::string& host);

void AddExtensionCommands(base::cmdline::Command& root, cli::flags::ClientOptions& opts);

}  // namespace norvak::standins::norvakcli
