// Engine addresses from flags, the environment and contexts written by other programs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/opts/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool tls : {false, true}) {
    auto host = norvak::cli::opts::ParseHost(tls, in);
    if (!host.ok()) continue;
    // Whatever is accepted names one of the known protocols.
    std::string_view h = *host;
    if (!h.starts_with("tcp://") && !h.starts_with("unix://") && !h.starts_with("npipe://") &&
        !h.starts_with("fd://") && !h.starts_with("ssh://")) {
      std::abort();
    }
  }
  return 0;
}
