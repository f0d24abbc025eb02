// The bodies of "/forwards/expose" and "/forwards/unexpose" come from corehost's port
// publishing: any bytes are either refused or decode into a forward that encodes and decodes to
// the same forward, with a text form (the forwarder's key) that never fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "osmason/pkg/kindling/porthandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::osmason::kindling::PortForward;
  PortForward pf;
  if (norvak::base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), pf)) return 0;
  (void)pf.String();
  (void)pf.FamilyProto();
  auto again = norvak::base::json::Marshal(pf);
  if (!again.ok()) std::abort();
  PortForward back;
  if (norvak::base::json::Unmarshal(*again, back) || !(back == pf)) std::abort();
  return 0;
}
