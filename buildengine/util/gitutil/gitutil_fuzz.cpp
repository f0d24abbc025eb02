// Build contexts that a user or a file names: whatever the text, parsing returns, and a
// reference it accepts has a remote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "buildengine/util/gitutil/gitutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace g = norvak::buildengine::util::gitutil;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ref = g::ParseGitRef(text);
  if (ref.ok() && ref->Remote.empty()) __builtin_trap();
  g::ParseURL(text).IgnoreError();
  return 0;
}
