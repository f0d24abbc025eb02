// The appcast as the update host may serve it: decoding and the selection never fail on its
// content, whatever its conditions say.
#include <cstdint>
#include <string>

#include "common/cmd/corehost/internal/update/appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::update;
  auto a = ParseAppcast(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.ok()) return 0;
  norvak::system::OsInfo host;
  host.Name = "windows";
  host.BuildNumber = "22631";
  host.Edition = "Core";
  Parser p(HostSupport([host] { return norvak::base::Result<norvak::system::OsInfo>(host); }), host);
  (void)p.Parse(*a, {"100", "4.0.0"}, true, false);
  (void)p.Parse(*a, {"100", "4.0.0"}, false, false);
  return 0;
}
