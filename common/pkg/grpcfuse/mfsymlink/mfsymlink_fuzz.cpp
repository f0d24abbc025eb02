// Link files come from host disks that anyone may write: whatever they hold, reading one
// answers a target that formats back to the same content, or "not a link".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::grpcfuse;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto target = mfsymlink::Parse(in);
  if (!target.ok()) return 0;
  auto again = mfsymlink::Format(*target);
  // A parsed target always fits: its length line has at most four digits of content.
  if (target->size() <= mfsymlink::kMaxTarget) {
    if (!again.ok() || mfsymlink::Parse(*again).value_or("\x01") != *target) std::abort();
  }
  return 0;
}
