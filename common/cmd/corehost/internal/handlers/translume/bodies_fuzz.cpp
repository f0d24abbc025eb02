// A Compose project as a peer sends it for conversion, and the translume command made of it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "common/cmd/corehost/internal/handlers/translume/translume.h"

using namespace norvak::corehost::handlers::translume;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Project p;
  if (norvak::base::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), p)) return 0;
  auto bin = [] { return norvak::base::Result<std::string>(std::string("/opt/bin")); };
  for (bool wsl : {false, true}) {
    settings s;
    s.WslEngineEnabled = wsl;
    auto call = buildTranslumeCall(s, "convert", p, bin);
    if (!call.ok()) std::abort();
    const bool wslForm = wsl && !p.WslDistro.empty();
    // On the host every value is one argument of its own: two per file after the output folder.
    if (!wslForm && call->args.size() != 3 + 2 * p.Files.size()) std::abort();
    // In WSL the whole command is one shell line and nothing else.
    if (wslForm && (call->program != "wsl" || call->args.size() != 6)) std::abort();
  }
  return 0;
}
