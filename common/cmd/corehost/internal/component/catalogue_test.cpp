// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/alert/alert_settings.h"
#include "common/cmd/corehost/internal/engines/engine/settings.h"
#include "common/cmd/corehost/internal/kubernetes/kubernetes_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, ComponentRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"alert.settings", &Problems<alert::settings>},
      {"engines.Settings", &Problems<engines::Settings>},
      {"kubernetes.kubernetesSettings", &Problems<kubernetes::kubernetesSettings>},
      {"kubernetes.kubernetesStateSettings", &Problems<kubernetes::kubernetesStateSettings>},
      {"kubernetes.networkSettings", &Problems<kubernetes::networkSettings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
