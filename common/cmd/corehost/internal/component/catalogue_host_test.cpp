// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/analytics/internal/analyticssettings/analyticssettings_settings.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/adminsettings/adminsettings_settings.h"
#include "common/cmd/corehost/internal/cmdlineconfiguration/cmdlineconfiguration_settings.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/wslintegration_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, HostRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"adminsettings.settings", &Problems<analytics::collectors::adminsettings::settings>},
      {"wslintegration.serviceSettings", &Problems<engines::wslengine::wslintegration::serviceSettings>},
      {"cmdlineconfiguration.settings", &Problems<cmdlineconfiguration::settings>},
      {"analyticssettings.Settings", &Problems<analytics::analyticssettings::Settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
