// The extension manager's periodic jobs: the deny list is read again and the installed
// extensions that it forbids are removed; the marketplace's list, categories and install counts
// are kept current.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "common/pkg/backend/app/settings.h"
#include "common/pkg/extensions/disallow/disallow.h"
#include "common/pkg/extensions/extensionmanager/manager.h"
#include "common/pkg/extensions/marketplace/marketplace.h"
#include "common/pkg/extensions/scheduler/scheduler.h"

namespace norvak::extensions::scheduler::jobs {

// How long a read of the deny list may take: the download itself has no limit of its own.
inline constexpr base::Duration kListReadLimit = std::chrono::minutes(1);

using SettingsGetter = std::function<base::Result<backend::app::FlatSettings>(const base::Context&)>;

class DisallowUpdate {
 public:
  DisallowUpdate(base::Duration frequency, SettingsGetter settings,
                 std::function<std::shared_ptr<disallow::ExtensionFilter>()> filterSource,
                 std::shared_ptr<extensionmanager::ExtensionManager> manager,
                 std::shared_ptr<disallow::DisallowedExtsUninstaller> uninstaller);
  void Start(const base::Context& ctx);
  // One run of the job.
  void Run(const base::Context& ctx);

 private:
  SettingsGetter settings_;
  std::function<std::shared_ptr<disallow::ExtensionFilter>()> filterSource_;
  std::shared_ptr<extensionmanager::ExtensionManager> manager_;
  std::shared_ptr<disallow::DisallowedExtsUninstaller> uninstaller_;
  // Last, so it goes first: its end waits for a run still using the members above.
  PeriodicScheduler scheduler_;
};

// Updates the marketplace when its last-update time has moved, and at least once a week.
class MarketplaceUpdate {
 public:
  MarketplaceUpdate(base::Duration frequency, SettingsGetter settings, std::shared_ptr<marketplace::Marketplace> market);
  void Start(const base::Context& ctx);
  void Run(const base::Context& ctx);

 private:
  SettingsGetter settings_;
  std::shared_ptr<marketplace::Marketplace> market_;
  std::optional<base::Time> lastUpdated_, dailyUpdated_;
  PeriodicScheduler scheduler_;
};

// Refreshes the store the source hands out at each run (a reload may have replaced it).
class StoreRefresh {
 public:
  using Refresh = std::function<base::Error(const base::Context&)>;
  // what: "categories" or "extensions metrics", as the log lines name them.
  StoreRefresh(const char* name, std::string what, base::Duration frequency, SettingsGetter settings,
               std::function<Refresh()> source);
  void Start(const base::Context& ctx);
  void Run(const base::Context& ctx);

 private:
  std::string what_;
  SettingsGetter settings_;
  std::function<Refresh()> source_;
  PeriodicScheduler scheduler_;
};

// Reloads the suggestions configuration of the engine the marketplace hands out at each run.
class SuggestionUpdate {
 public:
  SuggestionUpdate(base::Duration frequency, SettingsGetter settings, std::shared_ptr<marketplace::Marketplace> market);
  void Start(const base::Context& ctx);
  void Run(const base::Context& ctx);

 private:
  SettingsGetter settings_;
  std::shared_ptr<marketplace::Marketplace> market_;
  PeriodicScheduler scheduler_;
};

std::unique_ptr<StoreRefresh> NewCategoriesUpdate(base::Duration frequency, SettingsGetter settings,
                                                  std::shared_ptr<marketplace::Marketplace> market);
std::unique_ptr<StoreRefresh> NewMetricsUpdate(base::Duration frequency, SettingsGetter settings,
                                               std::shared_ptr<marketplace::Marketplace> market);

// Whether a boolean setting is on; settings that cannot be read count as off.
bool FlagSet(const base::Result<backend::app::FlatSettings>& flat, const std::string& key);
// Whether extensions are enabled; settings that cannot be read count as disabled.
bool ExtensionsEnabled(const SettingsGetter& settings);

}  // namespace norvak::extensions::scheduler::jobs
