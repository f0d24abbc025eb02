/*
 * Translates user and group IDs between container and host through lists of ranges, where the
 * first range that holds an ID decides. An empty list leaves its IDs unchanged, and an ID outside
 * the ranges of a filled list is an error. Users and groups go through their own lists, and either
 * one failing fails the pair.
 */
#include "common/pkg/archive/idtools.h"

#include "base/format.h"

namespace norvak::archive {
namespace {

base::Result<int> toHost(int id, const std::vector<IDMap>& maps) {
  if (maps.empty()) return id;
  for (const auto& m : maps) {
    // Computed in 64 bits, as a range's end can pass the largest int. With ContainerID 0, HostID
    // 100000 and Size 65536, ID 1000 becomes 101000 and 65535 is the last one held.
    if (int64_t{id} >= m.ContainerID && int64_t{id} <= int64_t{m.ContainerID} + m.Size - 1)
      return static_cast<int>(int64_t{m.HostID} + (int64_t{id} - m.ContainerID));
  }
  return base::Errorf("Container ID %d cannot be mapped to a host ID", id);
}

base::Result<int> toContainer(int id, const std::vector<IDMap>& maps) {
  if (maps.empty()) return id;
  for (const auto& m : maps) {
    if (int64_t{id} >= m.HostID && int64_t{id} <= int64_t{m.HostID} + m.Size - 1)
      return static_cast<int>(int64_t{id} - m.HostID + m.ContainerID);
  }
  return base::Errorf("Host ID %d cannot be mapped to a container ID", id);
}

}  // namespace

base::Result<std::pair<int, int>> GetRootUIDGID(const std::vector<IDMap>& uidMaps, const std::vector<IDMap>& gidMaps) {
  auto uid = toHost(0, uidMaps);
  if (!uid.ok()) return uid.error();
  auto gid = toHost(0, gidMaps);
  if (!gid.ok()) return gid.error();
  return std::pair{*uid, *gid};
}

base::Result<Identity> IdentityMapping::ToHost(const Identity& pair) const {
  Identity target{-1, -1, pair.SID};
  // A root that cannot be mapped leaves -1, -1, which no entry's ID equals.
  if (auto root = GetRootUIDGID(UIDMaps, GIDMaps); root.ok()) {
    target.UID = root->first;
    target.GID = root->second;
  }
  // If root maps to 100000, a UID of 100000 is kept as already translated.
  if (pair.UID != target.UID) {
    auto uid = toHost(pair.UID, UIDMaps);
    if (!uid.ok()) return uid.error();
    target.UID = *uid;
  }
  if (pair.GID != target.GID) {
    auto gid = toHost(pair.GID, GIDMaps);
    if (!gid.ok()) return gid.error();
    target.GID = *gid;
  }
  return target;
}

base::Result<Identity> IdentityMapping::ToContainer(const Identity& pair) const {
  auto uid = toContainer(pair.UID, UIDMaps);
  if (!uid.ok()) return uid.error();
  auto gid = toContainer(pair.GID, GIDMaps);
  if (!gid.ok()) return gid.error();
  return Identity{*uid, *gid, pair.SID};
}

}  // namespace norvak::archive
