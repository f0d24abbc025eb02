// Trace blobs come from a build engine node or an imported archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "forgewatch/otelutil/otelutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  auto info = norvak::forgewatch::otelutil::TracesInfo(blob, "jaeger");
  (void)info.ok();
  auto otlp = norvak::forgewatch::otelutil::TracesInfo(blob, "otlp");
  (void)otlp.ok();
  return 0;
}
