// The server's inputs from the socket: the timeout parameter and the connectivity body.
// Neither crashes; an accepted timeout is at least 10, an accepted entry never starts with "-".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "osmason/pkg/common/diagnostics/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = norvak::osmason::common::diagnostics;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto t = d::parseTimeout(text); t.ok() && *t < 10) std::abort();
  if (auto info = d::parseHostNetworkInfo(text); info.ok()) {
    for (const auto& ip : info->IPs) {
      if (ip.empty() || ip[0] == '-') std::abort();
    }
  }
  return 0;
}
