// The settings documents as users, administrators and the cloud write them: the administrator
// policy (whole and relaxed), the user's settings store, the allowed-organisations list and the
// engine configuration texts inside them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cmd/corehost/internal/settingsloader/providers/formats.h"
#include "common/pkg/logger/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvak::logger::ProcessLogger()->SetLevel(norvak::logger::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::providers;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Any answer will do: only a crash or a sanitizer report counts here.
  FormatAdminSettings(in).IgnoreError();
  FormatRelaxedSettingsFromAdminSettingsJSON(in).IgnoreError();
  FormatDefaultAdminSettings(in).IgnoreError();
  FormatUserSettings(in).IgnoreError();
  FormatRegistrySettings(std::string(in)).IgnoreError();
  convertDaemonConfig(lockable{.Locked = true, .Value = Any(std::string(in))}).IgnoreError();
  ValidateProxyAddress(in, size % 2 == 0).IgnoreError();
  validatePACURL(in).IgnoreError();
  validateConfigurationFileVersion(in).IgnoreError();
  return 0;
}
