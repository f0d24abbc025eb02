// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/apiproxy/apiproxy_settings.h"
#include "common/cmd/corehost/internal/containerddefaults/containerddefaults_settings.h"
#include "common/cmd/corehost/internal/experiments/experiments_settings.h"
#include "common/cmd/corehost/internal/watchers/watchers_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, MoreComponentRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"watchers.settings", &Problems<watchers::settings>},
      {"containerddefaults.Settings", &Problems<containerddefaults::Settings>},
      {"apiproxy.apiProxySettings", &Problems<apiproxy::apiProxySettings>},
      {"experiments.settings", &Problems<experiments::settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
