// Tokens as the identity provider and the hub hand them out: their payload is read, never trusted.
#include <cstdint>
#include <string>

#include "common/cmd/corehost/internal/auth/authentication/authentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::auth::authentication;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto user = extractUserFromToken(in);
  if (user.ok() && (user->Username.empty() || user->Email.empty() || user->HubID.empty())) __builtin_trap();
  return 0;
}
