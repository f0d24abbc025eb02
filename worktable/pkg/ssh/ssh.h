// The host's SSH agent, whose keys stay on the host while clones in containers use them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::worktable::ssh {

// The system's agent pipe, used when SSH_AUTH_SOCK is unset.
inline constexpr const char* kDefaultAgentPipe = "\\\\.\\\\pipe\\\\openssh-ssh-agent";

// Connects to the agent SSH_AUTH_SOCK names (a pipe, or a socket path), waiting at most a second.
base::Result<std::unique_ptr<netconn::FdConn>> GetSSHConnection(const base::Context& ctx);

// Whether the host's agent holds at least one key, asked over the agent protocol.
base::Result<bool> HostAgentContainsKey(const base::Context& ctx);

// The keys the default WSL distribution's agent lists ("ssh-add -l" in its login shell); an
// agent without keys fails, as the command does.
base::Result<std::vector<std::string>> ListWSLSSHKeys(const base::Context& ctx);

}  // namespace norvak::worktable::ssh
