// The node provider of podman: the nodes are containers made and found through the podman
// program, as the engine provider makes them, with podman's own answers, a labelled volume for
// each node's /var and fully qualified image references.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kubeclusters/pkg/cluster/internal/providers/provider.h"
#include "kubeclusters/pkg/internal/version/version.h"
#include "kubeclusters/pkg/log/log.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman {

inline constexpr const char* kProgram = "podman";
inline constexpr const char* kDefaultNetwork = "kubox";
inline constexpr const char* kNetworkOverrideEnv = "KUBOX_EXPERIMENTAL_PODMAN_NETWORK";
// Where an image reference that names no registry is pulled from.
inline constexpr const char* kDefaultRegistry = "norvak.io";

std::unique_ptr<Provider> NewProvider(log::Logger& logger);
bool IsAvailable();

// podman's answers, read apart from the runs for the fuzz targets and tests.
// The version of the one line "--version" prints.
base::Result<pkg::internal::version::Version> ParseVersion(const std::vector<std::string>& lines);
struct SanitizedImage {
  std::string Display;
  std::string Full;
};
SanitizedImage SanitizeImage(const std::string& image);
// The engine's facts from "info --format json", by the engine's version.
base::Result<ProviderInfo> ParseInfo(const std::string& json, const pkg::internal::version::Version& v);
// Whether the storage of "info --format json" needs /dev/mapper in the nodes.
bool NeedsDevMapper(const std::string& json);
// The subnets of a "network inspect" answer, in order.
base::Result<std::vector<std::string>> ParseSubnets(const std::string& json);
// host:port of container port 6443/tcp from the "{{ json .NetworkSettings.Ports }}" line, in
// either of podman's shapes; an empty text when it holds no such binding.
base::Result<std::string> ParseAPIServerPorts(const std::string& line);
// host:port from the "IP/Port" line of podman versions from 2.2 to below 3.
base::Result<std::string> ParseLegacyAPIServerPort(const std::string& line);

base::Error EnsureNetwork(const base::Context& ctx, const std::string& name);
// The network of the nodes: kDefaultNetwork unless kNetworkOverrideEnv names another.
std::string NetworkName();

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman
