// What WSL and a distribution feed the operations: the distribution list WSL prints and a
// distribution's /etc/wsl.conf.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::windows::wsl::wsldistro;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto distros = parseDistrosOutput(in);
  if (distros.ok()) {
    for (const auto& [name, d] : *distros) {
      if (name != d.Name || name.empty()) std::abort();
    }
  }
  IniFile conf = LoadWslConfWithOverrides("fuzz", in);
  GetCrossDistroRoot(conf).IgnoreError();
  // What is written back reads back the same.
  if (EnableCrossDistroMount(conf)) std::abort();
  auto again = IniFile::Load({conf.String()});
  if (!again.ok() || again->String() != conf.String()) std::abort();
  return 0;
}
