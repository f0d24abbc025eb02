// User-given times ("10m", dates, Unix timestamps) turned into the engine's timestamp form.
#include <cstdint>
#include <string_view>

#include "engineclient/api/types/time/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::engineclient::api::types::time;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const norvak::base::Time reference = norvak::base::FromUnixNano(1700000000123456789);
  if (auto ts = GetTimestamp(in, reference, 7200); ts.ok()) ParseTimestamp(*ts).IgnoreError();
  GetTimestamp(in, reference, -36000).IgnoreError();
  ParseTimestamp(in).IgnoreError();
  return 0;
}
