/*
 * Judges a content digest by its form alone: algorithm name, length and characters, not whether it
 * matches any content.
 */
#include "forgewatch/api/api.h"

namespace norvak::forgewatch::api {

bool ValidDigest(std::string_view d) {
  // Cuts at the first colon; a second one lands in the hex part and is refused.
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view alg = d.substr(0, colon);
  const std::string_view hex = d.substr(colon + 1);
  size_t want = 0;
  if (alg == "sha256") {
    want = 64;
  } else if (alg == "sha384") {
    want = 96;
  } else if (alg == "sha512") {
    want = 128;
  } else {
    return false;
  }
  if (hex.size() != want) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace norvak::forgewatch::api
