// Request bodies of POST "/secrets" and "/policies" as any client may send them: decoding
// never fails worse than an error, and a secret it lets through names one plain component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/pkg/backend/secrets/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  norvak::backend::secrets::Secret s;
  if (!norvak::base::json::Unmarshal(in, s) && !norvak::backend::secrets::CheckName(s.Name)) {
    if (s.Name.empty() || s.Name == "." || s.Name == ".." || s.Name.find('/') != std::string::npos) std::abort();
  }
  norvak::backend::secrets::Policy p;
  norvak::base::json::Unmarshal(in, p).IgnoreError();
  return 0;
}
