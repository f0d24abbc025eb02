// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/registryaccess/registryaccess_settings.h"
#include "common/cmd/corehost/internal/report/report_settings.h"
#include "common/cmd/corehost/internal/resyncer/resyncer_settings.h"
#include "common/pkg/proxy/proxy_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, ServiceRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"proxy.Settings", &Problems<proxy::Settings>},
      {"registryaccess.tunnelryCIDRSettings", &Problems<registryaccess::tunnelryCIDRSettings>},
      {"report.bugsnagSettings", &Problems<report::bugsnagSettings>},
      {"resyncer.settings", &Problems<resyncer::settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
