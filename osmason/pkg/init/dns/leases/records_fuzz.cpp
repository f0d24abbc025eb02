// The dropped-packet records as the egress filter writes them into its ring or queue.
#include <cstdint>
#include <span>

#include "osmason/pkg/init/dns/leases/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::dns::leases;
  std::span<const uint8_t> raw(data, size);
  auto f4 = decodeBlockedPacket(raw);
  auto f6 = decodeBlockedPacket6(raw);
  if (f4.has_value() != (size >= 8) || f6.has_value() != (size >= 32)) __builtin_trap();
  // The destination comes first, the source after it, each as on the wire.
  if (f4 && (f4->Dst[0] != data[0] || f4->Src[0] != data[4] || f4->String().empty())) __builtin_trap();
  if (f6 && (f6->Dst[15] != data[15] || f6->Src[0] != data[16] || f6->String().empty())) __builtin_trap();
  return 0;
}
