// The command-line configuration is the user's file: redacting it never crashes, and what
// comes out is JSON without the marked members' values.
#include <cstdint>
#include <string>

#include "common/pkg/diagkit/gather/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  auto out = norvak::diagkit::gather::redactJSON(content, norvak::diagkit::gather::kCLIConfigSchema);
  if (out.ok() && !norvak::diagkit::gather::redactJSON(out.value(), R"({"auths": "", "unknown_keys": ""})").ok()) {
    __builtin_trap();  // the output is itself a JSON object
  }
  return 0;
}
