#include "common/pkg/extensions/scheduler/jobs/jobs.h"

#include "base/format.h"
#include "base/json_any.h"
#include "common/pkg/extensions/suggestions/suggestions.h"
#include "common/pkg/logger/logger.h"

namespace norvak::extensions::scheduler::jobs {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("extensions");
  return l;
}

}  // namespace

bool FlagSet(const base::Result<backend::app::FlatSettings>& flat, const std::string& key) {
  if (!flat.ok()) return false;
  auto it = flat->find(key);
  return it != flat->end() && it->second.is_boolean() && it->second.get<bool>();
}

bool ExtensionsEnabled(const SettingsGetter& settings) {
  return FlagSet(settings(base::Context::Background()), "extensionsEnabled");
}

DisallowUpdate::DisallowUpdate(base::Duration frequency, SettingsGetter settings,
                               std::function<std::shared_ptr<disallow::ExtensionFilter>()> filterSource,
                               std::shared_ptr<extensionmanager::ExtensionManager> manager,
                               std::shared_ptr<disallow::DisallowedExtsUninstaller> uninstaller)
    : settings_(std::move(settings)),
      filterSource_(std::move(filterSource)),
      manager_(std::move(manager)),
      uninstaller_(std::move(uninstaller)),
      scheduler_("disallow update", frequency) {}

void DisallowUpdate::Start(const base::Context& ctx) {
  scheduler_.Start(ctx, [this](const base::Context& c) { Run(c); });
}

void DisallowUpdate::Run(const base::Context& ctx) {
  if (!ExtensionsEnabled(settings_)) {
    log().Infof("extensions not enabled, skipping check for disallowed extensions");
    return;
  }
  // The list is read whether or not anything is installed: the next install is checked
  // against it.
  auto [bounded, cancel] = base::WithTimeout(ctx, kListReadLimit);
  base::ScopedCancel end(cancel);
  if (auto err = filterSource_()->UpdateDisallowedExtensions(bounded)) {
    log().Infof("failed to update the disallowed extensions list: %s", err.Message());
  }
  auto list = manager_->List(ctx, false);
  if (!list.ok()) {
    log().Infof("failed to fetch list of installed extensions, skipping check for disallowed extensions");
    return;
  }
  if (list->empty()) {
    log().Infof("no extensions installed, skipping check for disallowed extensions");
    return;
  }
  auto removed = uninstaller_->Uninstall(ctx);
  if (!removed.ok()) log().Infof("failed to check for disallowed extensions installed: %s", removed.error().Message());
}

MarketplaceUpdate::MarketplaceUpdate(base::Duration frequency, SettingsGetter settings,
                                     std::shared_ptr<marketplace::Marketplace> market)
    : settings_(std::move(settings)), market_(std::move(market)), scheduler_("marketplace job", frequency) {}

void MarketplaceUpdate::Start(const base::Context& ctx) {
  scheduler_.Start(ctx, [this](const base::Context& c) { Run(c); });
}

void MarketplaceUpdate::Run(const base::Context& ctx) {
  if (!ExtensionsEnabled(settings_)) {
    log().Infof("extensions are not enabled, skipping updating extension marketplace");
    return;
  }
  const base::Time last = market_->GetLastUpdated(ctx);
  constexpr auto kWeek = std::chrono::hours(168);
  const base::Time now = base::Now();
  if (!dailyUpdated_ || now > *dailyUpdated_ + kWeek) {
    log().Infof("force update the marketplace because it has not been updated for %s", base::FormatDuration(kWeek));
    market_->Update(ctx);
    lastUpdated_ = last;
    dailyUpdated_ = now;
  } else if (!lastUpdated_ || last > *lastUpdated_) {
    log().Infof("updating extensions in the marketplace...");
    market_->Update(ctx);
    lastUpdated_ = last;
  } else {
    log().Infof("there is no update to the extension marketplace, skipping updating extension marketplace");
  }
}

SuggestionUpdate::SuggestionUpdate(base::Duration frequency, SettingsGetter settings,
                                   std::shared_ptr<marketplace::Marketplace> market)
    : settings_(std::move(settings)), market_(std::move(market)), scheduler_("suggestions job", frequency) {}

void SuggestionUpdate::Start(const base::Context& ctx) {
  scheduler_.Start(ctx, [this](const base::Context& c) { Run(c); });
}

void SuggestionUpdate::Run(const base::Context& ctx) {
  if (!ExtensionsEnabled(settings_)) {
    log().Infof("extensions are not enabled, skipping updating suggestions");
    return;
  }
  log().Infof("Running suggestions updates...");
  market_->GetSuggestionEngine()->Update(ctx);
}

StoreRefresh::StoreRefresh(const char* name, std::string what, base::Duration frequency, SettingsGetter settings,
                           std::function<Refresh()> source)
    : what_(std::move(what)), settings_(std::move(settings)), source_(std::move(source)), scheduler_(name, frequency) {}

void StoreRefresh::Start(const base::Context& ctx) {
  scheduler_.Start(ctx, [this](const base::Context& c) { Run(c); });
}

void StoreRefresh::Run(const base::Context& ctx) {
  if (!ExtensionsEnabled(settings_)) {
    log().Infof("extensions are not enabled, skipping updating %s", what_);
    return;
  }
  if (auto err = source_()(ctx)) {
    log().Infof("could not load %s: %v", what_, err);
  } else {
    log().Infof("%s updated", what_);
  }
}

std::unique_ptr<StoreRefresh> NewCategoriesUpdate(base::Duration frequency, SettingsGetter settings,
                                                  std::shared_ptr<marketplace::Marketplace> market) {
  return std::make_unique<StoreRefresh>("categories job", "categories", frequency, std::move(settings), [market] {
    auto store = market->GetCategoriesStore();
    return StoreRefresh::Refresh([store](const base::Context& c) { return store->Refresh(c); });
  });
}

std::unique_ptr<StoreRefresh> NewMetricsUpdate(base::Duration frequency, SettingsGetter settings,
                                               std::shared_ptr<marketplace::Marketplace> market) {
  return std::make_unique<StoreRefresh>("metrics job", "extensions metrics", frequency, std::move(settings), [market] {
    auto store = market->GetMetricsStore();
    return StoreRefresh::Refresh([store](const base::Context& c) { return store->Refresh(c); });
  });
}

}  // namespace norvak::extensions::scheduler::jobs
