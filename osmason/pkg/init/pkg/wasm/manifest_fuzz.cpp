// Manifests and indexes as a registry sends them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "osmason/pkg/init/pkg/wasm/image.h"

// Parses arbitrary bytes under an index content type. A refused body is a normal outcome, so
// IsIndex runs only on a manifest that parsed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = norvak::osmason::init::wasm::ParseManifest("application/vnd.oci.image.index.v1+json",
                                                      std::string(reinterpret_cast<const char*>(data), size));
  if (m.ok()) (void)m->IsIndex();
  return 0;
}
