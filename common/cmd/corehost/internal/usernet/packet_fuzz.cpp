// Ethernet frames from the VM and from the stack: the header readers of the switch and the link's
// guards.
#include <cstdint>

#include "common/cmd/corehost/internal/usernet/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::usernet;
  std::span<const uint8_t> frame(data, size);
  (void)EtherType(frame);
  (void)IsRouterSolicitation(frame);
  if (size >= kEthHeader) {
    auto net = frame.subspan(kEthHeader);
    (void)ARPReplySender(net);
    (void)NeighborAdvertTarget(net);
    if (auto req = ParseARPRequest(net)) (void)ARPReply({}, {}, *req);
  }
  (void)ParseMAC({reinterpret_cast<const char*>(data), size});
  return 0;
}
