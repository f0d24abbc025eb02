// podman's answers: its version line, information and storage, networks and both shapes of a
// node's port bindings, and the image references it is given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/podman/provider.h"

// The first byte, modulo six, picks the parser and the remaining bytes become its text, so a
// corpus entry keeps its meaning only while the case numbers stay as they are. Returned errors are
// fine here; a broken promise about a successful result aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::kubeclusters::pkg::cluster::internal::providers::podman;
  namespace version = norvak::kubeclusters::pkg::internal::version;
  // The selector byte must exist before size - 1 is taken.
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: ParseVersion(norvak::base::Split(in, "\n")).IgnoreError(); break;
    case 1:
      // One version on each side of 4.0.0 runs ParseInfo both with and without controller
      // detection.
      ParseInfo(in, version::MustParseSemantic("3.4.0")).IgnoreError();
      ParseInfo(in, version::MustParseSemantic("4.3.1")).IgnoreError();
      (void)NeedsDevMapper(in);
      break;
    case 2: {
      auto subnets = ParseSubnets(in);
      // A subnet costs more than one byte of JSON, so more subnets than input bytes would mean
      // invented entries.
      if (subnets.ok() && subnets->size() > in.size()) std::abort();
      break;
    }
    case 3: {
      auto ep = ParseAPIServerPorts(in);
      // An empty text is a valid answer here, meaning no binding; the legacy parser below has no
      // such answer.
      if (ep.ok() && !ep->empty() && ep->find(':') == std::string::npos) std::abort();
      break;
    }
    case 4: {
      auto ep = ParseLegacyAPIServerPort(in);
      if (ep.ok() && ep->find(':') == std::string::npos) std::abort();
      break;
    }
    case 5: {
      auto image = SanitizeImage(in);
      // A name without "/" gets "library/" in front, so Full holds a slash for every input, even
      // an empty one.
      if (image.Full.find('/') == std::string::npos) std::abort();
      break;
    }
  }
  return 0;
}
