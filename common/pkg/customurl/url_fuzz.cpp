// Links of any shape: every path part that passes the check stays one route segment that the
// backend's router decodes back to the part, and never carries a query or a fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/customurl/customurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto u = base::ParseURL(raw);
  if (!u.ok()) return 0;
  (void)customurl::tail(*u);
  const std::string routed = u->Host + u->Path;
  for (size_t n = 1; n <= 3; ++n) {
    auto parts = customurl::splitPath(routed, "dashboard/build", n, *u);
    if (!parts.ok()) continue;
    if (parts->size() != n) std::abort();
    for (const auto& p : *parts) {
      auto seg = customurl::routeSegment(p, *u);
      if (!seg.ok()) continue;
      if (seg->find_first_of("/?#") != std::string::npos) std::abort();
      auto back = base::PathUnescape(*seg);
      if (!back.ok() || *back != p) std::abort();
      for (const auto& s : base::Split(p, "/")) {
        if (s == "." || s == "..") std::abort();
      }
    }
  }
  return 0;
}
