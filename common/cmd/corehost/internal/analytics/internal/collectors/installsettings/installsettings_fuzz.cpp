// The install-settings file as an installer, an administrator or a broken disk may leave it:
// whatever it holds, reading it never fails, and the keys named are known keys, sorted.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "base/fuzzmain/scratch.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/analytics/internal/collectors/installsettings/installsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::analytics::collectors::installsettings;
  static const std::string file = norvak::fuzzmain::ScratchDir() + "/install-settings.json";
  static const std::set<std::string> known = {
      "alwaysRunService", "noWindowsContainers", "wslEngineEnabled", "useWindowsContainers", "showInstallScreen",
      "proxyHttpMode", "proxyEnableKerberosNtlm", "overrideProxyHttp", "overrideProxyHttps", "overrideProxyExclude",
      "wslDefaultDataRoot", "hyperVDefaultDataRoot", "windowsContainersDefaultDataRoot"};
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string keys = Keys(Read(file));
  if (keys.empty()) return 0;
  std::string previous;
  for (const std::string& key : norvak::base::Split(keys, ",")) {
    if (!known.contains(key) || key <= previous) std::abort();
    previous = key;
  }
  return 0;
}
