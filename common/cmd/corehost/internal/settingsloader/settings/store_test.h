// For the settings store's tests: a fixed host whose every host-dependent default is known, and
// a store started on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::settings::testing {

// A fixed, non-Home host: every host-dependent default is known.
inline HostInfo TestHost(bool home = false) {
  HostInfo host;
  host.IsWindowsHome = home;
  host.Cpus = 6;
  host.CustomWslDistroDir = "C:\\Users\\name\\AppData\\Local\\wsl";
  host.InstallType = "exe";
  host.VMDir = []() -> base::Result<std::string> { return std::string("/vm/data"); };
  host.IsolationSupported = [](bool wsl) -> base::Result<bool> { return wsl; };
  return host;
}

inline std::unique_ptr<SettingsStore> Started(bool home = false) {
  std::unique_ptr<SettingsStore> store = New(nullptr, TestHost(home));
  EXPECT_FALSE(store->Initialize());
  return store;
}

inline Any Json(std::string_view text) { return Any::parse(text); }

}  // namespace norvak::corehost::settings::testing
