// Model manifests as registries send them and the store reads them back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lodestow/types/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::lodestow::types;
  auto m = ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  // Every digest a decoded manifest names is safe to join to a folder.
  if (ValidateDigest(m->Config.Digest)) std::abort();
  for (const auto& l : m->Layers) {
    if (ValidateDigest(l.Digest) || DigestHex(l.Digest).find('/') != std::string::npos) std::abort();
  }
  auto again = ParseManifest(MarshalManifest(*m).value());
  if (!again.ok() || MarshalManifest(*again).value() != MarshalManifest(*m).value()) std::abort();
  return 0;
}
