// The persisted set of locked folders as the next start reads it.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/locks/locks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  auto set = corehost::locks::detail::parseLockedSet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!set.ok()) return 0;
  auto again = base::json::MarshalIndent(*set, "", "  ");
  if (!again.ok()) __builtin_trap();
  auto back = corehost::locks::detail::parseLockedSet(*again);
  if (!back.ok() || *back != *set) __builtin_trap();
  return 0;
}
