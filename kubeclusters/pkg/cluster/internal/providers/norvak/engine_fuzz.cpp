// The engine program's answers: its information, network listings and port bindings. nerdctl's
// answers have the same shapes and go through the same readers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak;
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: ParseInfo(in).IgnoreError(); break;
    case 1: {
      auto nets = ParseNetworks(in);
      if (nets.ok() && nets->size() > in.size()) std::abort();
      break;
    }
    case 2: {
      auto ep = ParsePortBinding(in);
      if (ep.ok() && ep->find(':') == std::string::npos) std::abort();
      break;
    }
    case 3: (void)BackingStorage(in, "overlay2"); break;
  }
  return 0;
}
