// A trace context as a peer sends it (a request header, a call's metadata): any text is taken
// or refused, and what is taken is a valid context written back as it would be sent on.
#include <cstdint>
#include <string>

#include "common/pkg/telemetry/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto sc = telemetry::ParseTraceParent(text);
  if (!sc) return 0;
  if (!sc->IsValid() || (sc->flags & ~1) != 0) __builtin_trap();
  auto ctx = telemetry::ContextWithRemoteSpanContext(base::Context::Background(), *sc);
  auto again = telemetry::ParseTraceParent(telemetry::MarshalToTraceParent(ctx));
  if (!again || again->trace_id != sc->trace_id || again->span_id != sc->span_id || again->flags != sc->flags) {
    __builtin_trap();
  }
  return 0;
}
