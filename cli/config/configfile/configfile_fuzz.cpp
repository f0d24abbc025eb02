// config.json as users and other programs leave it, "auth" values and registry addresses included.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/config/configfile/configfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::cli::config::configfile;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  decodeAuth(in).IgnoreError();
  (void)norvak::cli::config::credentials::ConvertToHostname(in);
  ConfigFile file = New("");
  if (file.LoadFromString(in)) return 0;
  // What loads is written in a form that loads back to the same record.
  auto text = file.Marshal();
  if (!text.ok()) return 0;
  ConfigFile again = New("");
  if (again.LoadFromString(*text)) std::abort();
  auto twice = again.Marshal();
  if (!twice.ok() || *twice != *text) std::abort();
  return 0;
}
