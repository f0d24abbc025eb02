// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/handlers/compose/compose_settings.h"
#include "common/cmd/corehost/internal/handlers/state/state_settings.h"
#include "common/cmd/corehost/internal/handlers/syncwright/syncwright_settings.h"
#include "common/cmd/corehost/internal/handlers/translume/translume_settings.h"
#include "common/cmd/corehost/internal/handlers/wsl/wsl_settings.h"

namespace norvak::corehost::component {
namespace {

// Every record here is read through one factory whose keys all hold distinct values, so a field
// bound to the wrong key shows up as a value mismatch.
TEST(CatalogueTest, ProjectHandlerRecordsMatchTheSchema) {
  // The handlers/ prefix in the label tells the syncwright record here from the
  // syncwright.syncwrightSettings entry of the forwarding catalogue. A new record needs its own
  // line, as nothing here finds records by itself.
  ExpectRecordsMatchTheSchema({
      {"handlers/compose.Settings", &Problems<handlers::compose::Settings>},
      {"handlers/syncwright.syncwrightSettings", &Problems<handlers::syncwright::syncwrightSettings>},
      {"handlers/translume.settings", &Problems<handlers::translume::settings>},
      {"handlers/wsl.WslSettings", &Problems<handlers::wsl::WslSettings>},
      {"handlers/state.settings", &Problems<handlers::state::settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
