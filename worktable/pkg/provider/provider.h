// The clone container's start and removal: through the engine API, or through the engine's
// command line inside the default WSL distribution when its agent holds the user's keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/api/types/mount/mount.h"
#include "engineclient/client/client.h"

namespace norvak::worktable::provider {

// The agent socket the clone commands are given inside the container.
inline constexpr const char* kContainerAgentSocket = "/tmp/norvak-ssh.sock";
// Where the user's known hosts are seen by the container's ssh.
inline constexpr const char* kKnownHostsTarget = "/etc/ssh/ssh_known_hosts";

class ContainerProvider {
 public:
  virtual ~ContainerProvider() = default;
  // Removes the container with force; what the engine says is of no concern.
  virtual void ForceRemoveContainer(const base::Context& ctx, engineclient::client::Client& client,
                                    const std::string& containerID) = 0;
  // The container's ID. A provider may return an ID with an error: the container exists and
  // the caller removes it.
  virtual base::Partial<std::string> StartContainer(const base::Context& ctx, engineclient::client::Client& client,
                                                    const engineclient::api::types::mount::Mount& source,
                                                    const std::vector<std::string>& labels) = 0;
};

// The engine-API provider, which mounts and labels its container.
std::unique_ptr<ContainerProvider> NewNorvakAPIContainerProvider();
// The WSL provider for the distribution's login shell.
std::unique_ptr<ContainerProvider> NewWSLContainerProvider(std::string defaultShell);
// Asks the WSL agent for its keys before each call: main when it lists one, else fallback.
std::unique_ptr<ContainerProvider> NewFallbackProvider(std::unique_ptr<ContainerProvider> main,
                                                       std::unique_ptr<ContainerProvider> fallback);

// With the default WSL distribution running and its shell found, the WSL provider falling back
// to the engine API; otherwise the engine-API provider.
std::unique_ptr<ContainerProvider> New(const base::Context& ctx);

// The read-only bind of the user's known hosts (home, ".ssh", "known_hosts"), when there is
// a file to bind.
std::optional<engineclient::api::types::mount::Mount> KnownHostsMount();

// The mount as the command line's --mount value: fields that hold a comma or a quote are quoted,
// so that a folder's name never adds a field of its own.
std::string MountOption(const engineclient::api::types::mount::Mount& m);

// `norvak run` of the Git helper image with the distribution's agent socket, the environment's
// source mount and its labels: without the mount the clone would be written into the container
// and removed with it, while the job reported success.
std::vector<std::string> WSLRunArgs(const std::string& agentSocket, const engineclient::api::types::mount::Mount& source,
                                    const std::vector<std::string>& labels, const std::string& image);

}  // namespace norvak::worktable::provider
