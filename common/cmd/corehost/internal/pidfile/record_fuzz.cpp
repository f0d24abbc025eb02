// A child process record as the next start reads it from the tasks folder.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  auto p = corehost::pidfile::detail::parseRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return 0;
  // What decodes writes back and decodes to the same record.
  auto again = base::json::Marshal(*p);
  if (!again.ok()) __builtin_trap();
  auto back = corehost::pidfile::detail::parseRecord(*again);
  if (!back.ok() || back->Pid != p->Pid || back->Command != p->Command || back->Started != p->Started) __builtin_trap();
  return 0;
}
