// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/analytics/data/data_settings.h"
#include "common/cmd/corehost/internal/analytics/tracking/optout/optout_settings.h"
#include "common/cmd/corehost/internal/auth/auth_settings.h"
#include "common/cmd/corehost/internal/features/features_settings.h"
#include "common/cmd/corehost/internal/otelmgr/otelmgr_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, AnalyticsAndHostRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"otelmgr.otelmanagerSettings", &Problems<otelmgr::otelmanagerSettings>},
      {"optout.settings", &Problems<analytics::tracking::optout::settings>},
      {"features.settings", &Problems<features::settings>},
      {"auth.Settings", &Problems<auth::Settings>},
      {"data.dataCacheSettings", &Problems<analytics::data::dataCacheSettings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
