// DHCP messages as a server on the VM's link can send them.
#include <cstdint>

#include "osmason/pkg/init/network/dhcp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::network;
  auto m = ParseDHCP(data, size);
  if (!m.ok()) return 0;
  (void)m->Summary();
  LeaseFromConversation({*m}).IgnoreError();
  std::string wire = MarshalDHCP(*m);
  auto again = ParseDHCP(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  // What was read is what is written: the same options, read back the same.
  if (!again.ok() || again->options != m->options || MarshalDHCP(*again) != wire) __builtin_trap();
  return 0;
}
