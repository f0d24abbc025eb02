// A quillon-mcp.yml from a project as askmate reads it: service names and their autoremove key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "askmate/provider/quillonyml/quillonyml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Any text gives services or an error; neither may crash or leak, and each service took
  // some of the text.
  auto services = norvak::askmate::provider::quillonyml::ParseServices(text, "quillon-mcp.yml");
  if (services.ok() && services->size() > size) std::abort();
  return 0;
}
