// "compose run": one service's container on this program's own standard streams, as a process
// that speaks over them (an MCP server) needs it, through podman-compose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvak::standins::norvakcli {

// Runs "compose [-p project] -f file... run ARGS..." on the engine at socket ("unix://..."). The
// container's input and output are this program's, unbuffered both ways: the result is the
// container's exit status, for the program to end with. files: the project's files, on disk.
base::Result<int> ComposeRun(const std::string& socket, const std::string& project, const std::vector<std::string>& files,
                       const std::vector<std::string>& runArgs);

// This program started by podman-compose as its podman (see ComposeRun): runs podman and gives
// its exit status, or nothing when this program was started as itself.
std::optional<int> RunAsComposePodman(int argc, char** argv);

}  // namespace norvak::standins::norvakcli
