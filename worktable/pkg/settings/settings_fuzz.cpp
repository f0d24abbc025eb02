// "config.json" as worktable reads its preference.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "worktable/pkg/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::worktable::settings;
  auto s = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  // What a save writes reads back as the same preference.
  auto again = norvak::base::json::Marshal(*s);
  if (!again) std::abort();
  auto back = Decode(*again);
  if (!back || *back != *s) std::abort();
  return 0;
}
