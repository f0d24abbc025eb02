#include "common/cmd/corehost/internal/containerddefaults/containerddefaults.h"

#include <chrono>

#include "base/time.h"

namespace norvak::corehost::containerddefaults {

std::pair<bool, std::optional<int64_t>> GetContainerdDefaults(const Settings& current,
                                                              const std::optional<Settings>& previous,
                                                              std::string_view installKind, bool enableByDefault,
                                                              bool enableAfterReset) {
  if (current.LastContainerdSnapshotterEnable || current.UseContainerdSnapshotter) {
    return {current.UseContainerdSnapshotter, current.LastContainerdSnapshotterEnable};
  }
  bool enable = false;
  if (installKind == FreshInstall) {
    enable = enableByDefault;
  } else if (installKind == Purge) {
    enable = enableAfterReset;
  } else if (installKind == FactorySettings) {
    // A store switched on by default stays on with its first stamp; a user who turned it off
    // after such a switch-on is not overruled by the after-reset flag.
    if (previous && previous->UseContainerdSnapshotter && previous->LastContainerdSnapshotterEnable) {
      return {true, previous->LastContainerdSnapshotterEnable};
    }
    const bool turnedOff =
        previous && previous->LastContainerdSnapshotterEnable && !previous->UseContainerdSnapshotter;
    enable = enableByDefault || (enableAfterReset && !turnedOff);
  }
  if (enable) {
    return {true, std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count()};
  }
  return {false, current.LastContainerdSnapshotterEnable};
}

}  // namespace norvak::corehost::containerddefaults
