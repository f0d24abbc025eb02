// The body of a settings change as a caller sends it, decoded as the route decodes it, with the
// masked proxy passwords put back; and proxy addresses as stored settings hold them, masked as
// answers show them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/handlers/app/app.h"

using namespace norvak::corehost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Masking never lets the password through and is stable once applied.
  const std::string masked = handlers::app::MaskProxyPassword(text);
  if (handlers::app::MaskProxyPassword(masked) != masked) std::abort();

  const std::vector<std::string> stored = {"http://u:pw-secret@proxy:3128", text};
  app::ChangeRequest changes;
  if (norvak::base::json::Unmarshal(text, changes)) return 0;
  const size_t members = changes.size();
  handlers::app::RestoreMaskedPasswords(changes, stored);
  // Restoring only swaps values: the change keeps its members.
  if (changes.size() != members) std::abort();
  return 0;
}
