// A distribution's /etc/wsl.conf is whatever its users wrote: any text gives either no mounts
// or a root that ends in a slash and holds no line break, and a default user of one line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standins/wsl/wsl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view conf(reinterpret_cast<const char*>(data), size);
  auto root = norvak::wsl::AutomountRoot(conf);
  if (root && (root->empty() || root->back() != '/' || root->find('\n') != std::string::npos)) std::abort();
  if (norvak::wsl::DefaultUser(conf).find('\n') != std::string::npos) std::abort();
  return 0;
}
