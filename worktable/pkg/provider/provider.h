// The clone container's start through the engine's command line inside WSL.
#pragma once

#include <string>
#include <vector>

#include "engineclient/api/types/mount/mount.h"

namespace norvak::worktable::provider {

// The agent socket the clone commands are given inside the container.
inline constexpr const char* kContainerAgentSocket = "/tmp/norvak-ssh.sock";

// The mount as the command line's --mount value: fields that hold a comma or a quote are quoted,
// so that a folder's name never adds a field of its own.
std::string MountOption(const engineclient::api::types::mount::Mount& m);

// `norvak run` of the Git helper image with the distribution's agent socket, the environment's
// source mount and its labels: without the mount the clone would be written into the container
// and removed with it, while the job reported success.
std::vector<std::string> WSLRunArgs(const std::string& agentSocket, const engineclient::api::types::mount::Mount& source,
                                    const std::vector<std::string>& labels, const std::string& image);

}  // namespace norvak::worktable::provider
