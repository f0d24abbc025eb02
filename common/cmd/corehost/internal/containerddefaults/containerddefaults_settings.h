// The settings records of the engine's image-store defaults. Each field reads the setting whose key is
// its name, letter case aside; the framework checks this against the schema when a view or updater is
// made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/describe.h"

namespace norvak::corehost::containerddefaults {

// The image store in use; LastContainerdSnapshotterEnable is unset until the store was first
// switched on.
struct Settings {
  bool UseContainerdSnapshotter = false;
  std::string DefaultSnapshotter;
  std::optional<int64_t> LastContainerdSnapshotterEnable;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (UseContainerdSnapshotter, DefaultSnapshotter, LastContainerdSnapshotterEnable))

}  // namespace norvak::corehost::containerddefaults
