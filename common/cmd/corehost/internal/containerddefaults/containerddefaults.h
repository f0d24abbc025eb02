// Whether a user gets the containerd image store without choosing it: decided after a fresh
// installation, a reset of the engine's disk and a reset to factory settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/cmd/corehost/internal/containerddefaults/containerddefaults_settings.h"

namespace norvak::corehost::containerddefaults {

// The moments a default is decided at; any other kind gives no default.
inline constexpr std::string_view FreshInstall = "fresh_install";
inline constexpr std::string_view Purge = "purge";
inline constexpr std::string_view FactorySettings = "factory_settings";

// The new UseContainerdSnapshotter and LastContainerdSnapshotterEnable. Settings that already
// have the store on, or that record a default switch-on, are never changed; previous (the
// settings before a factory reset) is read only for FactorySettings. A switch-on is stamped
// with the current time in Unix seconds.
std::pair<bool, std::optional<int64_t>> GetContainerdDefaults(const Settings& current,
                                                              const std::optional<Settings>& previous,
                                                              std::string_view installKind, bool enableByDefault,
                                                              bool enableAfterReset);

}  // namespace norvak::corehost::containerddefaults
