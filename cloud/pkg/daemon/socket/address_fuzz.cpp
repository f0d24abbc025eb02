// An endpoint address as a daemon's configuration or a caller hands it over.
#include <cstdint>
#include <string_view>

#include "cloud/pkg/daemon/socket/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::cloud::daemon::socket;
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  auto e = ParseAndRegularizeNorvakEndpoint(address);
  if (!e.ok()) return 0;
  if (e->network != "unix" && e->network != "npipe") __builtin_trap();
  if (e->target.size() > address.size()) __builtin_trap();
  if (e->network == "unix") {
    auto p = ShortenUnixSocketPath(e->target);
    if (p.ok() && p->size() > kMaxUnixSocketPath) __builtin_trap();
  }
  return 0;
}
