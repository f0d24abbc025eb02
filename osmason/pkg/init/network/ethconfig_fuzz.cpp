// The kernel command line as the VM's configuration sets it: each link's keys.
#include <cstdint>
#include <string_view>

#include "osmason/pkg/init/network/ethconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view cmdline(reinterpret_cast<const char*>(data), size);
  for (const char* link : {"eth0", "eth1"}) {
    auto c = norvak::osmason::init::network::parseEthConfig(link, cmdline);
    if (!c.ok()) continue;
    if (!c->dhcp && (c->mtu == 0 || c->router.bytes.empty() || c->ipnet.ip.bytes.empty())) __builtin_trap();
    (void)c->String();
  }
  return 0;
}
