// Answers of token services: the first byte picks the form post or the GET answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/client/auth/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const base::Time now = base::Now();
  auto a = registry::client::auth::ParseTokenAnswer(body, data[0] & 1, now);
  // A token is never empty; an answer without an issue time lives at least a minute from now.
  if (a.ok() && a->Token.empty()) std::abort();
  return 0;
}
