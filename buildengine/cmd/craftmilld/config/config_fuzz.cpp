// A node's "craftmilld.toml": whatever the bytes hold, loading returns a model or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "buildengine/cmd/craftmilld/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cfg = norvak::buildengine::cmd::craftmilld::config;
  auto c = cfg::Load(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c.ok()) (void)c->Workers.OCI.IsUnset();
  return 0;
}
