// Model config blobs as registries send them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lodestow/types/types.h"

// Input that does not parse is passed over. What parses must marshal, and that text must parse and
// marshal to itself, though it may differ from the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::lodestow::types;
  auto c = ParseConfigFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  auto raw = MarshalConfigFile(*c);
  if (!raw.ok()) std::abort();
  auto again = ParseConfigFile(*raw);
  if (!again.ok() || MarshalConfigFile(*again).value() != *raw) std::abort();
  return 0;
}
