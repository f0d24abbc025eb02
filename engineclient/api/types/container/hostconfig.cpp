/*
 * Implements the mode tests that need more than one comparison: splitting "container:" texts,
 * choosing a network's name for a host platform, and matching isolation without regard to case.
 */
#include "engineclient/api/types/container/hostconfig.h"

#include "base/strings.h"

namespace norvak::engineclient::api::types::container {

std::pair<std::string, bool> containerID(std::string_view mode) {
  size_t colon = mode.find(':');
  if (colon == std::string_view::npos || mode.substr(0, colon) != "container") return {"", false};
  // Only the first colon splits: "container:a:b" gives "a:b", and "container:" gives an empty id
  // with true.
  return {std::string(mode.substr(colon + 1)), true};
}

std::string NetworkMode::NetworkName(HostOS os) const {
  if (IsDefault()) return "default";
  if (IsBridge(os)) return os == HostOS::kWindows ? "nat" : "bridge";
  if (IsHost(os)) return "host";
  if (IsNone()) return "none";
  if (IsContainer()) return "container";
  if (IsUserDefined(os)) return UserDefined(os);
  return "";
}

bool Isolation::IsDefault() const {
  std::string lower = base::ToLower(*this);
  return lower == "default" || lower.empty();
}
bool Isolation::IsHyperV() const { return base::ToLower(*this) == "hyperv"; }
bool Isolation::IsProcess() const { return base::ToLower(*this) == "process"; }

}  // namespace norvak::engineclient::api::types::container
