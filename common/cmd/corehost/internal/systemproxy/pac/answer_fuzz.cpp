// FindProxyForURL answers and the evaluator's request framing.
#include <cstdint>
#include <string_view>

#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy::pac;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)proxiesFromAnswer(in);
  // Fields are compared, not the raw input: "01:a" and "1:a" parse alike, but only the second form
  // is ever written, so the bytes may rightly differ.
  if (auto r = parseEvaluatorInput(in); r.ok()) {
    auto again = parseEvaluatorInput(evaluatorInput(r->target, r->host, r->script));
    if (!again.ok() || again->target != r->target || again->host != r->host || again->script != r->script) __builtin_trap();
  }
  return 0;
}
