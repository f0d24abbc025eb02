// Records of the engine-wide calls: disk usage and the build cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "engineclient/api/types/container/container.h"
#include "engineclient/api/types/filters/filters.h"
#include "engineclient/api/types/image/image.h"
#include "base/timefield.h"
#include "engineclient/api/types/volume/volume.h"

namespace norvak::engineclient::api::types {

// One build-cache record.
struct BuildCache {
  std::string ID;
  // Left out of the JSON when empty, unlike ID, which has no omitempty tag.
  std::string Parent;
  std::optional<std::vector<std::string>> Parents;
  std::string Type;
  std::string Description;
  bool InUse = false;
  bool Shared = false;
  int64_t Size = 0;
  base::timefield::Time CreatedAt;
  // Unset means that no time of last use is known, which is different from a zero time.
  std::optional<base::timefield::Time> LastUsedAt;
  int64_t UsageCount = 0;
};
// Boost.Describe sees just the members listed here, so a new field must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(BuildCache, (),
                      (ID, Parent, Parents, Type, Description, InUse, Shared, Size, CreatedAt, LastUsedAt, UsageCount))
// The engine writes the parents under a key with a leading blank.
NORVAK_TAGS(BuildCache, {"Parent", R"(json:",omitempty")"}, {"Parents", R"(json:" Parents,omitempty")"})

// The object kinds a disk-usage call asks for ("container", "image", "volume", "build-cache").
using DiskUsageObject = std::string;

struct DiskUsageOptions {
  std::vector<DiskUsageObject> Types;
};

struct DiskUsage {
  int64_t LayersSize = 0;
  // The outer optional tells a null list from an empty one and the inner one allows null entries,
  // so check both before reading an item.
  std::optional<std::vector<std::optional<image::Summary>>> Images;
  std::optional<std::vector<std::optional<container::Summary>>> Containers;
  std::optional<std::vector<std::optional<volume::Volume>>> Volumes;
  // The full name is needed because the member BuildCache hides the type of the same name inside
  // this struct.
  std::optional<std::vector<std::optional<::norvak::engineclient::api::types::BuildCache>>> BuildCache;
  // Its tag drops the key when the size is 0.
  int64_t BuilderSize = 0;
};
BOOST_DESCRIBE_STRUCT(DiskUsage, (), (LayersSize, Images, Containers, Volumes, BuildCache, BuilderSize))
NORVAK_TAGS(DiskUsage, {"BuilderSize", R"(json:",omitempty")"})

struct BuildCachePruneOptions {
  bool All = false;
  int64_t ReservedSpace = 0;
  int64_t MaxUsedSpace = 0;
  int64_t MinFreeSpace = 0;
  // Copies of these options share this filter set; use Clone when one of them must change alone.
  filters::Args Filters;
  int64_t KeepStorage = 0;
};

struct BuildCachePruneReport {
  // Unset and empty are distinct here too.
  std::optional<std::vector<std::string>> CachesDeleted;
  uint64_t SpaceReclaimed = 0;
};
BOOST_DESCRIBE_STRUCT(BuildCachePruneReport, (), (CachesDeleted, SpaceReclaimed))

}  // namespace norvak::engineclient::api::types
