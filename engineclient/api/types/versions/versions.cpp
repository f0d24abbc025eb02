/*
 * Compares dotted versions part by part as numbers, from the left; the first differing part
 * decides, and the shorter version is padded with zeros.
 */
#include "engineclient/api/types/versions/versions.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace norvak::engineclient::api::types::versions {
namespace {

int64_t PartValue(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  const std::string& p = parts[i];
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The whole part must be consumed: "1x" stops at "x" and counts as 0, as does a number too large
  // for int64_t.
  if (ec != std::errc() || ptr != p.data() + p.size()) return 0;
  return n;
}

}  // namespace

int compare(std::string_view v1, std::string_view v2) {
  if (v1 == v2) return 0;
  auto a = base::Split(v1, ".");
  auto b = base::Split(v2, ".");
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = PartValue(a, i), y = PartValue(b, i);
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

}  // namespace norvak::engineclient::api::types::versions
