// The backend client's routes for application settings.
// One file per route group, so that each compiles only the codecs of its own records.

#include "base/json_any.h"
#include "common/pkg/backend/client.h"

namespace norvak::backend {

// ---- application settings ----

base::Result<app::FlatSettings> Client::GetFlatSettings(const base::Context& ctx) {
  return Fetch<app::FlatSettings>(ctx, Verb::GET, "/app/settings/flat");
}
base::Result<app::GroupedSettings> Client::GetGroupedSettings(const base::Context& ctx) {
  return Fetch<app::GroupedSettings>(ctx, Verb::GET, "/app/settings/grouped");
}
base::Result<app::GroupedSettings> Client::UpdateSettings(const base::Context& ctx, const base::json::Any& changes) {
  return Fetch<app::GroupedSettings>(ctx, Verb::POST, "/app/settings", changes);
}

}  // namespace norvak::backend
