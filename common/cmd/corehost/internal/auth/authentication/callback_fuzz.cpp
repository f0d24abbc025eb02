// Callback links as the URL-scheme handler posts them from the browser.
#include <cstdint>
#include <string>

#include "common/cmd/corehost/internal/auth/authentication/authentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::auth::authentication;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto sc = getCSRFCode(in);
  // A link that gives a state and a code names both.
  if (sc.ok() && (in.find("state") == std::string::npos || in.find("code") == std::string::npos)) __builtin_trap();
  return 0;
}
