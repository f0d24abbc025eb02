// An upstream proxy's NTLM challenge: it decodes or fails, and a decoded one is answered.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cmd/corehost/internal/systemproxy/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = norvak::corehost::systemproxy::parseNTLMChallenge(text);
  if (c.ok()) {
    std::array<uint8_t, 8> nonce{};
    if (norvak::corehost::systemproxy::ntlmAuthenticateMessage({"D", "u", "p"}, *c, nonce, 0).size() < 64) std::abort();
  }
  return 0;
}
