// Snapshots arrive from the remote endpoint after every scan.
#include <cstdint>

#include "sync/pkg/synchronization/core/entry.h"

namespace norvak::sync::core {
namespace {

// Input that does not decode or is not valid ends the run quietly. Count and Problems are called
// only to see whether they crash.
int FuzzOne(const uint8_t* data, size_t size) {
  auto snapshot = UnmarshalSnapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot.ok()) return 0;
  if (EnsureValid(&*snapshot)) return 0;
  (void)Count(snapshot->content.get());
  (void)Problems(snapshot->content);
  // A valid snapshot must survive encoding and decoding unchanged; the trap makes any difference a
  // crash.
  auto again = UnmarshalSnapshot(MarshalSnapshot(*snapshot));
  if (!again.ok() || !Equal(*again, *snapshot)) __builtin_trap();
  return 0;
}

}  // namespace
}  // namespace norvak::sync::core

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return norvak::sync::core::FuzzOne(data, size);
}
