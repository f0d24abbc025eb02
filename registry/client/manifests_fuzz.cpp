// Manifests and indexes as registries send them, under each media type the client accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "registry/manifest/manifestlist/manifestlist.h"
#include "registry/manifest/ocischema/ocischema.h"
#include "registry/manifest/schema2/schema2.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::registry;
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (!manifest::schema2::Registered || !manifest::ocischema::Registered || !manifest::manifestlist::Registered) {
    std::abort();
  }
  for (const auto& media_type : ManifestMediaTypes()) {
    auto m = UnmarshalManifest(media_type, in);
    if (!m.ok()) continue;
    // The payload is the input, byte for byte, and the descriptor its digest.
    auto payload = m->Manifest->Payload();
    if (!payload.ok() || payload->Bytes != in || m->Descriptor.Digest != FromBytes(in)) std::abort();
    (void)m->Manifest->References();
  }
  return 0;
}
