// DHCP requests from the VM: parsed, answered and written back.
#include <cstdint>

#include "common/cmd/corehost/internal/usernet/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::usernet;
  auto req = ParseDHCP({data, size});
  if (!req) return 0;
  (void)MarshalDHCP(*req);
  IPPool pool({192, 168, 65, 3});
  if (auto reply = DHCPReply(DHCPConfig{"192.168.65.0/24", "192.168.65.1", 1500}, pool, *req)) {
    if (!ParseDHCP(MarshalDHCP(*reply))) __builtin_trap();
  }
  return 0;
}
