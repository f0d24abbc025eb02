/*
 * Feeds arbitrary bytes to the agent request parser; a returned error is an accepted outcome and
 * ignored.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/pkg/syncwright/conduit/conduit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::syncwright::conduit::ParseSpawnAgentRequest(std::string_view(reinterpret_cast<const char*>(data), size))
      .IgnoreError();
  return 0;
}
