// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/idle/idle_settings.h"
#include "common/cmd/corehost/internal/inference/inference_settings.h"
#include "common/cmd/corehost/internal/ports/ports_settings.h"
#include "common/pkg/pathcontroller/pathcontroller.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, RuntimeRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"idle.idleSettings", &Problems<idle::idleSettings>},
      {"inference.inferenceSettings", &Problems<inference::inferenceSettings>},
      {"pathcontroller.Settings", &Problems<::norvak::pathcontroller::Settings>},
      {"ports.settings", &Problems<ports::settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
