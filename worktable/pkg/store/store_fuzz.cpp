// "data.json" as the store reads it: any file, written by this program or by an older one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "worktable/pkg/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::worktable::store;
  auto envs = DecodeData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!envs) return 0;
  // What the store writes back reads as the same records.
  auto again = norvak::base::json::Marshal(*envs);
  if (!again) std::abort();
  auto back = DecodeData(*again);
  if (!back || *back != *envs) std::abort();
  return 0;
}
