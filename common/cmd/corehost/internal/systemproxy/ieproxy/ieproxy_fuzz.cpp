// The Windows proxy texts: the proxy list and the bypass list of the Internet Settings.
#include <cstdint>

#include "common/cmd/corehost/internal/systemproxy/ieproxy/ieproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::systemproxy::ieproxy;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string server = text.substr(0, nl);
  std::string bypass = nl == std::string::npos ? "" : text.substr(nl + 1);
  ProxyConf c = parseRegedit(server, bypass, size % 2, size % 3 == 0 ? server : "");
  for (const auto& [k, v] : c.Static.Protocols) {
    if (k.find(';') != std::string::npos || v.find(';') != std::string::npos) __builtin_trap();
  }
  if (c.Static.NoProxy.find(';') != std::string::npos) __builtin_trap();
  return 0;
}
