// The command lines of the node provider of clusters whose nodes are containers, played on
// podman's service: "run" with labels, "inspect" with templates, "network create/ls/inspect/rm"
// with the engine's bridge options mapped to podman's, "ps" with filters, "exec", "logs",
// "info" with templates, "rm -f -v" of several containers, "rm", "restart" and "stop" of the
// companion containers, and "-v"; played as nerdctl or finch too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/flags/options.h"

namespace norvak::standins::norvakcli {

// The exit status when the arguments are one of these command lines; nothing otherwise (the
// extension manager's commands and the rest take them).
std::optional<int> RunKubox(const std::vector<std::string>& args, cli::flags::ClientOptions& opts);

// The program run under the name "nerdctl" or "finch": the same command lines with nerdctl's
// version line, "update --restart=no", "pull" and "wait"; the network "kubox" is the one the
// variable below names when it is set.
inline constexpr const char* kNerdctlNetworkEnv = "NORVAK_STANDIN_NERDCTL_NETWORK";
int RunNerdctl(const std::string& program, const std::vector<std::string>& args, cli::flags::ClientOptions& opts);

}  // namespace norvak::standins::norvakcli
