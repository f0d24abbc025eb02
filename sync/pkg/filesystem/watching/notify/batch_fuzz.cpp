/*
 * Parses arbitrary bytes as an inotify batch and traps if a name outgrows the input.
 */
#include <cstddef>
#include <cstdint>

#include "sync/pkg/filesystem/watching/notify/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& r : norvak::sync::filesystem::watching::notify::ParseBatch({data, size}))
    if (r.name.size() > size) __builtin_trap();
  return 0;
}
