// Plug-in metadata documents and file names: other programs' output and the user's folders.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "cli/plugins/manager/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  norvak::cli::plugins::manager::Metadata m;
  norvak::base::json::Unmarshal(in, m).IgnoreError();
  norvak::cli::plugins::manager::trimExeSuffix(in).IgnoreError();
  return 0;
}
