#include "common/pkg/settingsschema/settingsschema.h"

#include "buf/validate/validate.pb.h"
#include "desktop/v0/desktop.pb.h"
#include "desktop/v1/desktop.pb.h"
#include "notifications/v0/notifications.pb.h"
#include "notifications/v1/notifications.pb.h"

namespace norvak::settingsschema {

std::vector<std::string> Register() {
  // Asking for each file's descriptor builds it in the generated pool, the rules first.
  static const std::vector<std::string> files = {
      buf::validate::FieldRules::descriptor()->file()->name(),
      desktop::v0::AdminSettings::descriptor()->file()->name(),
      desktop::v1::AdminSettings::descriptor()->file()->name(),
      notifications::v0::Preferences::descriptor()->file()->name(),
      notifications::v1::Preferences::descriptor()->file()->name(),
  };
  return files;
}

}  // namespace norvak::settingsschema
