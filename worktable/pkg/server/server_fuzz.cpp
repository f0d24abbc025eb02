// The REST API's request bodies, as the routes bind them from whatever the UI sends.
#include <cstdint>
#include <string_view>

#include "worktable/pkg/server/server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::worktable::server::decodeRequestBodies(std::string_view(reinterpret_cast<const char*>(data), size))
      .IgnoreError();  // refusing a body is a fine outcome; only a crash is not
  return 0;
}
