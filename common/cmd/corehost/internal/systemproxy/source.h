// The system-proxy machinery's view of its settings: one process-wide source that the
// backend installs, and the manager that applies the settings.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "common/cmd/corehost/internal/systemproxy/systemproxy_settings.h"

namespace norvak::corehost::systemproxy {

using SettingsProvider = std::function<Settings()>;
using SettingsUpdater = std::function<void(const std::function<void(Settings*)>& edit)>;

// Installs the process's settings source; a later call replaces the earlier one.
void SetSettingsSource(SettingsProvider provider, SettingsUpdater updater);
// The current settings. Reading before a source is installed is a programming error: the
// process stops with "no settings provider available".
Settings GetSettings();
// Changes the settings through the installed updater; the same error without one.
void UpdateSettings(const std::function<void(Settings*)>& edit);

// Configures the proxies of the process from the settings and follows later changes.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Error Initialize(const Settings& settings) = 0;
  virtual base::Error SetSettings(const Settings& settings) = 0;
};

}  // namespace norvak::corehost::systemproxy
