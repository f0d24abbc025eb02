// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/handlers/app/app_settings.h"
#include "common/cmd/corehost/internal/handlers/engine/engine_settings.h"
#include "common/cmd/corehost/internal/handlers/filesharing/filesharing_settings.h"
#include "common/cmd/corehost/internal/handlers/install/install_settings.h"
#include "common/cmd/corehost/internal/handlers/kubernetes/kubernetes_settings.h"

namespace norvak::corehost::component {
namespace {

// The type in Problems<> decides what is checked; the string only labels failures, so a wrong
// label would still pass but blame another record.
TEST(CatalogueTest, HandlerRecordsMatchTheSchema) {
  // Each problem is added as a non-fatal failure, so one bad record does not hide those after it.
  // Within one record, schema errors end the check before a view is built or values are compared.
  ExpectRecordsMatchTheSchema({
      {"handlers/engine.settings", &Problems<handlers::engine::settings>},
      {"handlers/filesharing.settings", &Problems<handlers::filesharing::settings>},
      {"handlers/install.settings", &Problems<handlers::install::settings>},
      {"handlers/kubernetes.settings", &Problems<handlers::kubernetes::settings>},
      {"handlers/app.DaemonSettingsValues", &Problems<handlers::app::DaemonSettingsValues>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
