// "WWW-Authenticate" values of registry answers, one header line per input line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "registry/client/auth/challenge/challenge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::registry::client::auth::challenge;
  const std::string in(reinterpret_cast<const char*>(data), size);
  norvak::httpclient::Header h;
  for (const auto& line : norvak::base::Split(in, "\n")) h.Add("WWW-Authenticate", line);
  for (const auto& c : ParseAuthHeader(h)) {
    // Schemes and parameter names come out in lower case and never empty.
    if (c.Scheme.empty() || norvak::base::ToLower(c.Scheme) != c.Scheme) std::abort();
    for (const auto& [k, v] : c.Parameters) {
      if (k.empty() || v.empty() || norvak::base::ToLower(k) != k) std::abort();
    }
  }
  return 0;
}
