// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/alert/alert_settings.h"
#include "common/cmd/corehost/internal/apiproxy/apiproxy_settings.h"
#include "common/cmd/corehost/internal/containerddefaults/containerddefaults_settings.h"
#include "common/cmd/corehost/internal/engines/engine/settings.h"
#include "common/cmd/corehost/internal/experiments/experiments_settings.h"
#include "common/cmd/corehost/internal/idle/idle_settings.h"
#include "common/cmd/corehost/internal/inference/inference_settings.h"
#include "common/cmd/corehost/internal/kubernetes/kubernetes_settings.h"
#include "common/cmd/corehost/internal/ports/ports_settings.h"
#include "common/cmd/corehost/internal/rootless/rootless_settings.h"
#include "common/cmd/corehost/internal/services/services_settings.h"
#include "common/cmd/corehost/internal/systemproxy/systemproxy_settings.h"
#include "common/cmd/corehost/internal/update/update_settings.h"
#include "common/cmd/corehost/internal/watchers/watchers_settings.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, ComponentRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"alert.settings", &Problems<alert::settings>},
      {"engines.Settings", &Problems<engines::Settings>},
      {"kubernetes.kubernetesSettings", &Problems<kubernetes::kubernetesSettings>},
      {"kubernetes.kubernetesStateSettings", &Problems<kubernetes::kubernetesStateSettings>},
      {"kubernetes.networkSettings", &Problems<kubernetes::networkSettings>},
      {"rootless.rootlessSettings", &Problems<rootless::rootlessSettings>},
      {"services.Settings", &Problems<services::Settings>},
      {"systemproxy.Settings", &Problems<systemproxy::Settings>},
      {"update.updateSettings", &Problems<update::updateSettings>},
      {"watchers.settings", &Problems<watchers::settings>},
      {"containerddefaults.Settings", &Problems<containerddefaults::Settings>},
      {"apiproxy.apiProxySettings", &Problems<apiproxy::apiProxySettings>},
      {"experiments.settings", &Problems<experiments::settings>},
      {"idle.idleSettings", &Problems<idle::idleSettings>},
      {"inference.inferenceSettings", &Problems<inference::inferenceSettings>},
      {"pathcontroller.Settings", &Problems<::norvak::pathcontroller::Settings>},
      {"ports.settings", &Problems<ports::settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
