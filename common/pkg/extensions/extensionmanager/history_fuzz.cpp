// The uninstall history is read back from the user's disk.
#include <cstdint>
#include <string_view>

#include "common/pkg/extensions/extensionmanager/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::extensions::extensionmanager::ParseUninstallHistory(
      std::string_view(reinterpret_cast<const char*>(data), size)).IgnoreError();
  return 0;
}
