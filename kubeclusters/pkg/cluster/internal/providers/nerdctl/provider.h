// The node provider of containerd-based engines: the nodes are containers made and found
// through nerdctl (or its finch distribution), as the engine provider makes them, but one after
// another and on a network without IP masquerading.
#pragma once

#include <memory>
#include <string>

#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::nerdctl {

inline constexpr const char* kNetwork = "kubox";

// binaryName "" picks "nerdctl" when it is on the search path, else "finch" when that is, else
// "nerdctl" all the same.
std::unique_ptr<Provider> NewProvider(log::Logger& logger, const std::string& binaryName);
// The program a provider of NewProvider runs.
std::string Binary(const Provider& provider);
bool IsAvailable();

base::Error EnsureNetwork(const base::Context& ctx, const std::string& binaryName, const std::string& name);

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::nerdctl
