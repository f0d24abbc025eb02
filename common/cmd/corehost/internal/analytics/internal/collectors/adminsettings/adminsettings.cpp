/*
 * Fills the heartbeat's administrator fields from a settings view that the factory makes at
 * registration and that is read anew at each collection.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/adminsettings/adminsettings.h"

#include <algorithm>

#include "base/strings.h"
#include "common/cmd/corehost/internal/analytics/data/redact/redact.h"

namespace norvak::corehost::analytics::collectors::adminsettings {

void collector::CollectHeartbeatData(const base::Context&, data::DailyHeartbeat& hb) {
  if (!settings_) return;
  const struct settings s = settings_->Get();
  hb.AdminFileExists = s.HasAdminOptions;
  hb.AdminSettingsEnabled = s.HasAdminOptions;
  // Sorts a copy, so the same set of keys gives the same text whatever its order: "b", "a" becomes
  // "a,b".
  std::vector<std::string> keys = s.AdminOptionKeys;
  std::sort(keys.begin(), keys.end());
  hb.AdminSettingsKeys = base::Join(keys, ",");
  // From here on the fields describe organisations, which count only when administrator options
  // exist.
  if (!s.HasAdminOptions) return;
  hb.AllowedOrgsCount = s.AllowedOrganisations;
  // The organisation leaves only as its digest.
  if (!s.AllowedOrganisations.empty()) hb.OrgUsingAdminControls = data::redact::hash(s.AllowedOrganisations.front());
}

void RegisterCollector(corehost::analytics::heartbeat::Heartbeat& hb, const std::shared_ptr<component::Factory>& factory) {
  hb.RegisterCollector("adminsettings", std::make_shared<collector>(component::NewSettings<struct settings>(factory)));
}

}  // namespace norvak::corehost::analytics::collectors::adminsettings
