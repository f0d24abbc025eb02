// Metadata files come from extension images: any bytes must decode or fail, never crash.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "common/pkg/extensions/metadata/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  norvak::extensions::metadata::ExtensionMetadata md;
  if (!norvak::base::json::Unmarshal(text, md)) {
    norvak::extensions::metadata::MarshalMetadata(md).IgnoreError();
    (void)md.Vm.Exposes.GetHostPath("org_name");
    norvak::extensions::metadata::CheckSocketName(md.Vm.Exposes.Socket).IgnoreError();
  }
  norvak::extensions::metadata::VersionSupported(text, norvak::extensions::metadata::ExtensionAPIVersion).IgnoreError();
  return 0;
}
