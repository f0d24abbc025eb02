// The write cache file as a crash, a bad disk or another program may leave it: whatever the
// file holds, reading it never fails, and an entry read from it is stored and read back alike.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fuzzmain/scratch.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::analytics::writecache;
  static const std::string dir = [] {
    SetReporter([](const std::string&, const norvak::base::Error&, const std::vector<std::string>&) {});
    return norvak::fuzzmain::ScratchDir();
  }();
  const std::string file = dir + "/wc.dat";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  cache c(file, "session");
  auto entries = c.StoredEntries();
  for (const auto& e : entries) {
    if (e.EventUuid.empty() || !c.IsFromCache(e)) std::abort();
  }
  // Confirming what was read leaves only what could not be read (or was too long to read).
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.EventUuid);
  c.SuccessAll(ids);
  for (const auto& e : c.StoredEntries()) {
    for (const auto& id : ids) {
      if (e.EventUuid == id) std::abort();
    }
  }
  return 0;
}
