// A JSON object's log text: the short way for objects of integers and booleans gives what the
// general way (decode, redact, encode again) gives, for any text it is handed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_any.h"
#include "common/pkg/obfuscate/obfuscate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::json::Any decoded;
  const base::Error err = base::json::Unmarshal(text, decoded);
  const std::string general = err ? base::Sprintf("obfuscate failed to unmarshal %s: %v", text, err)
                                  : obfuscate::internal::MapToJsonString(decoded);
  if (obfuscate::JsonObjectString(text) != general) std::abort();
  return 0;
}
