// Index, manifest and configuration bytes as a registry sends them.
#include <cstdint>
#include <string_view>

#include "registry/remote/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::registry::remote;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  DecodeIndex(in).IgnoreError();
  DecodeManifestConfig(in).IgnoreError();
  DecodeConfigLabels(in).IgnoreError();
  return 0;
}
