// Ring-buffer records of both kernel programs over arbitrary bytes.
#include <cstdint>
#include <span>

#include "osmason/pkg/init/ebpf/events.h"

// Traps when a decoder's success disagrees with the input length: 10 bytes must fail as an OOM
// record but decode as a connect record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::ebpf;
  std::span<const uint8_t> in(data, size);
  auto oom = DecodeOOMEvent(in);
  if (oom.ok() != (size >= 24)) __builtin_trap();
  if (oom.ok() && oom->Name().size() > 16) __builtin_trap();
  auto connect = DecodeConnectEvent(in);
  if (connect.ok() != (size >= 8)) __builtin_trap();
  return 0;
}
