// Mapping user and group IDs between a container and the host through identity ranges.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvak::archive {

struct Identity {
  int UID = 0;
  int GID = 0;
  std::string SID;
};

// One range: container IDs ContainerID .. ContainerID+Size-1 are host IDs HostID ...
struct IDMap {
  int ContainerID = 0;
  int HostID = 0;
  int Size = 0;
};

struct IdentityMapping {
  std::vector<IDMap> UIDMaps;
  std::vector<IDMap> GIDMaps;

  bool Empty() const { return UIDMaps.empty() && GIDMaps.empty(); }
  // The host identity of a container identity; IDs equal to the container root's are kept.
  base::Result<Identity> ToHost(const Identity& pair) const;
  // The container identity of a host identity (SID kept).
  base::Result<Identity> ToContainer(const Identity& pair) const;
};

// The host user and group of the container's root.
base::Result<std::pair<int, int>> GetRootUIDGID(const std::vector<IDMap>& uidMaps, const std::vector<IDMap>& gidMaps);

}  // namespace norvak::archive
