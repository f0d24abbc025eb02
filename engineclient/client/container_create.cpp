#include <algorithm>
#include <set>

#include "base/strings.h"
#include "engineclient/api/types/versions/versions.h"
#include "engineclient/client/container_request.h"

namespace norvak::engineclient::client {

namespace container = api::types::container;
namespace versions = api::types::versions;

namespace {

std::string normalizeCap(std::string_view cap) {
  std::string upper = base::ToUpper(cap);
  if (upper == "ALL" || base::HasPrefix(upper, "CAP_")) return upper;
  std::string prefixed = "CAP_";
  return prefixed.append(upper);
}

// "os/architecture/variant" with empty parts left out.
std::string platformParam(const types::Platform& p) {
  std::vector<std::string> parts;
  for (const std::string* part : {&p.OS, &p.Architecture, &p.Variant}) {
    if (!part->empty()) parts.push_back(*part);
  }
  return base::Join(parts, "/");
}

}  // namespace

// Upper-cased, "CAP_"-prefixed (except ALL), duplicates dropped, sorted; empty becomes absent.
std::optional<api::types::strslice::StrSlice> normalizeCapabilities(
    const std::optional<api::types::strslice::StrSlice>& caps) {
  if (!caps || caps->empty()) return std::nullopt;
  std::set<std::string> unique;
  for (const auto& c : *caps) unique.insert(normalizeCap(c));
  return api::types::strslice::StrSlice(unique.begin(), unique.end());
}

base::Result<container::CreateResponse> Client::ContainerCreate(
    const base::Context& ctx, container::Config* config, container::HostConfig* hostConfig,
    api::types::network::NetworkingConfig* networkingConfig, const types::Platform* platform,
    std::string_view containerName) {
  if (base::Error err = checkVersion(ctx)) return err;

  if (config != nullptr && config->StopTimeout) {
    if (base::Error err = NewVersionError(ctx, "1.25", "stop timeout")) return err;
  }
  if (platform != nullptr) {
    if (base::Error err = NewVersionError(ctx, "1.41", "specify container image platform")) return err;
  }
  if (config != nullptr && config->Healthcheck && config->Healthcheck->StartInterval != base::Duration{}) {
    if (base::Error err = NewVersionError(ctx, "1.44", "specify health-check start interval")) return err;
  }
  if (networkingConfig != nullptr && networkingConfig->EndpointsConfig) {
    const bool mac = std::ranges::any_of(*networkingConfig->EndpointsConfig,
                                         [](const auto& ep) { return ep.second && !ep.second->MacAddress.empty(); });
    if (mac) {
      if (base::Error err = NewVersionError(ctx, "1.44", "specify mac-address per network")) return err;
    }
  }

  const std::string version = ClientVersion();
  if (hostConfig != nullptr) {
    if (versions::LessThan(version, "1.25")) hostConfig->AutoRemove = false;
    if (versions::GreaterThanOrEqualTo(version, "1.42") || versions::LessThan(version, "1.40")) {
      hostConfig->KernelMemory = 0;
    }
    if (platform != nullptr && platform->OS == "linux" && versions::LessThan(version, "1.42")) {
      hostConfig->ConsoleSize = {0, 0};
    }
    // The older revision sends them unchecked: the engine judges.
    if (!olderRevision_ && versions::LessThan(version, "1.44") && hostConfig->Mounts) {
      for (const auto& m : *hostConfig->Mounts) {
        if (!m.BindOptions) continue;
        if (m.BindOptions->ReadOnlyForceRecursive) {
          return base::Error::New("bind-recursive=readonly requires API v1.44 or later");
        }
        if (m.BindOptions->NonRecursive && versions::LessThan(version, "1.40")) {
          return base::Error::New("bind-recursive=disabled requires API v1.40 or later");
        }
      }
    }
    hostConfig->CapAdd = normalizeCapabilities(hostConfig->CapAdd);
    hostConfig->CapDrop = normalizeCapabilities(hostConfig->CapDrop);
  }
  // The engine reads the per-network MAC address from 1.44 on and rejects the container-wide one.
  if (config != nullptr && versions::GreaterThanOrEqualTo(version, "1.44")) config->MacAddress.clear();

  Query query;
  if (platform != nullptr) {
    if (std::string p = platformParam(*platform); !p.empty()) query["platform"] = {p};
  }
  if (!containerName.empty()) query["name"] = {std::string(containerName)};

  container::CreateRequest body;
  if (config != nullptr) body.Config = *config;
  if (hostConfig != nullptr) body.HostConfig = *hostConfig;
  if (networkingConfig != nullptr) body.NetworkingConfig = *networkingConfig;
  return decodeResult<container::CreateResponse>(post(ctx, "/containers/create", query, body, {}));
}

}  // namespace norvak::engineclient::client
