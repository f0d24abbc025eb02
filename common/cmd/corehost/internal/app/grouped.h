// Turning the application settings record into the grouped settings form and back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/app/settings.h"
#include "common/pkg/backend/app/grouped.h"
#include "common/pkg/backend/app/lockable.h"
#include "common/pkg/system/system.h"

namespace norvak::corehost::app {

using backend::app::LockableBool;
using backend::app::LockableInt;
using backend::app::LockableNorvakdConfiguration;
using backend::app::LockableString;
using backend::app::LockableStringArray;

using backend::app::Fileshare;
using backend::app::CliSettings;
using backend::app::desktopSettings1;
using backend::app::desktopSettings2;
using backend::app::DesktopSettings;
using backend::app::ExtensionsSettings;
using backend::app::InstallSettings;
using backend::app::KubernetesSettings;
using backend::app::NetworkSettings;
using backend::app::ProxySettings;
using backend::app::CpuSettings;
using backend::app::DiskSizeSettings;
using backend::app::MemorySettings;
using backend::app::SwapSettings;
using backend::app::ResourcesSettings;
using backend::app::VmSettings;
using backend::app::TunnelrySettings;
using backend::app::WslIntegrationSettings;
using backend::app::GroupedSettings;

// What the grouped conversion needs of the host.
struct HostFacts {
  int64_t LogicalCpus = 0;
  int64_t MemoryMiB = 0;  // 0 when it cannot be read
  bool IsWindowsHome = false;
};

// The record in grouped form. Never fails.
GroupedSettings convertToGroupedSettings(const Settings& s, const HostFacts& host);

// Turns a proxy address into its credential-free form ("parsing proxy URL" when it cannot).
using ProxyCredentialsRemover = std::function<base::Result<std::string>(const std::string& address)>;

// Writes the members of the form that the user may change onto s (a copy the caller drops on
// failure). A locked setting keeps everything it holds; the form can never lock one.
base::Error overrideWithGroupedSettings(Settings& s, const GroupedSettings& g,
                                        const ProxyCredentialsRemover& removeCredentials);

// The override rule: a lockable destination keeps all it holds while locked and otherwise takes the
// incoming value unlocked; a plain destination takes the incoming value.
template <typename T>
void override(T& dst, const T& incoming) {
  if constexpr (backend::app::Lockable<T>) {
    dst = dst.WithValue(incoming);
  } else {
    dst = incoming;
  }
}

}  // namespace norvak::corehost::app
