// Answers of the identity provider's token endpoint.
#include <cstdint>
#include <string>

#include "common/cmd/corehost/internal/auth/authentication/authentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::auth::authentication;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto r = parseTokenReply(in);
  if (r.ok()) {
    // Parsing must depend on the bytes alone: a second pass has to succeed with the same access
    // token and lifetime, or the trap reports the input as a crash.
    auto again = parseTokenReply(in);
    if (!again.ok() || again->AccessToken != r->AccessToken || again->ExpiresIn != r->ExpiresIn) __builtin_trap();
  }
  return 0;
}
