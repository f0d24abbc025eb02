// Extension references come from the API's paths and from metadata files.
#include <cstdint>
#include <string_view>

#include "common/pkg/extensions/extension/extension.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::extensions::extension;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = New(in, "/x");
  if (e.ok()) {
    (void)e->GetComposeProjectName();
    JoinBeneath(e->InstallPath.Path, in).IgnoreError();
  }
  ParseImage(in).IgnoreError();
  return 0;
}
