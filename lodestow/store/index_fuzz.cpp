// "models.json" as a previous run, another process or a damaged disk left it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lodestow/store/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::lodestow::store;
  auto idx = ParseIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!idx.ok()) return 0;
  for (const auto& e : idx->Models) {
    (void)idx->Find(e.ID);
    for (const auto& t : e.Tags) (void)idx->UnTag(t);
  }
  auto raw = MarshalIndex(*idx);
  if (!raw.ok()) std::abort();
  auto again = ParseIndex(*raw);
  if (!again.ok() || again->Models.size() != idx->Models.size()) std::abort();
  return 0;
}
