// Compose files and the Compose tool's list come from extension images and the tool.
#include <cstdint>
#include <string>

#include "common/pkg/extensions/extensionmanager/compose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::extensions;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto e = extension::New("org/fuzz:1", "/x");
  metadata::ExtensionMetadata md;
  md.Vm.Exposes.Socket = "s.sock";
  extensionmanager::RewriteCompose(text, *e, md).IgnoreError();
  extensionmanager::ParseComposeLs(text).IgnoreError();
  extensionmanager::Interpolate(text, {}).IgnoreError();
  return 0;
}
