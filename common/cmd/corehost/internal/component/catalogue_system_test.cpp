// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/rootless/rootless_settings.h"
#include "common/cmd/corehost/internal/services/services_settings.h"
#include "common/cmd/corehost/internal/systemproxy/systemproxy_settings.h"
#include "common/cmd/corehost/internal/update/update_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, SystemRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"rootless.rootlessSettings", &Problems<rootless::rootlessSettings>},
      {"services.Settings", &Problems<services::Settings>},
      {"systemproxy.Settings", &Problems<systemproxy::Settings>},
      {"update.updateSettings", &Problems<update::updateSettings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
