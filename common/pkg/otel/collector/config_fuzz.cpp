// A configuration is built (never started) or refused with an error; nothing else.
#include <cstdint>
#include <string_view>

#include "common/pkg/otel/collector/collector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::otel::collector;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const Factories factories = PlatformFactories();
  Collector::New(in, factories, norvak::base::Context::Background()).IgnoreError();
  ForceOwnTelemetry(in).IgnoreError();
  return 0;
}
