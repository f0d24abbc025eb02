// Version texts from registries' tags, plugins' metadata and module lists.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::base::semver;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool go : {false, true}) {
    auto v = go ? ParseGo(in) : Parse(in);
    if (!v) continue;
    // What is accepted orders equal to itself and to its own full text.
    std::string full = (go ? "v" : "") + v->major + "." + v->minor + "." + v->patch +
                       (v->prerelease.empty() ? "" : "-" + v->prerelease) + (v->build.empty() ? "" : "+" + v->build);
    auto again = go ? ParseGo(full) : Parse(full);
    if (!again || Compare(*v, *again) != 0 || Compare(*v, *v) != 0) std::abort();
  }
  return 0;
}
