// What the compute service hands back: result documents with their error events, and the
// answers to property queries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "win/backend/computesystem/computesystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : norvak::win::backend::computesystem::ResultEvents(text)) (void)e.String();
  norvak::win::backend::hcsschema::Properties props;
  norvak::base::json::Unmarshal(text, props).IgnoreError();
  return 0;
}
