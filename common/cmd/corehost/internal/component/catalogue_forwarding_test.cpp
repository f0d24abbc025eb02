// Component settings records against the real settings schema (the catalogue is split over a few
// files; see catalogue_test.h).
#include "common/cmd/corehost/internal/component/catalogue_test.h"

#include "common/cmd/corehost/internal/electron/electron_settings.h"
#include "common/cmd/corehost/internal/socketforward/socketforward_settings.h"
#include "common/cmd/corehost/internal/syncwright/syncwright_settings.h"
#include "common/cmd/corehost/internal/usernet/usernet_settings.h"

namespace norvak::corehost::component {
namespace {

TEST(CatalogueTest, ForwardingRecordsMatchTheSchema) {
  ExpectRecordsMatchTheSchema({
      {"socketforward.settings", &Problems<socketforward::settings>},
      {"syncwright.syncwrightSettings", &Problems<syncwright::syncwrightSettings>},
      {"usernet.settings", &Problems<usernet::settings>},
      {"electron.settings", &Problems<electron::settings>},
  });
}

}  // namespace
}  // namespace norvak::corehost::component
