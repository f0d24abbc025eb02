// The image and container commands the extension manager runs through the command-line tool.
#pragma once

#include "base/cmdline.h"
#include "cli/flags/options.h"

namespace norvak::standins::norvakcli {

void AddExtensionCommands(base::cmdline::Command& root, cli::flags::ClientOptions& opts);

}  // namespace norvak::standins::norvakcli
