/*
 * Walks arbitrary bytes record by record, as the watcher does, and traps if a decoded handle ends
 * beyond the input.
 */
#include <cstddef>
#include <cstdint>

#include "sync/pkg/filesystem/watching/watching.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto r = norvak::sync::filesystem::watching::DecodeFanotifyRecord(rest);
    if (!r.ok() || r->eventLength == 0) break;
    if (r->handle.data() + r->handle.size() > data + size) __builtin_trap();
    rest = rest.subspan(r->eventLength);
  }
  return 0;
}
