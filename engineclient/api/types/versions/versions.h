// Comparison of dotted API versions ("1.9" < "1.10"; "1.10" == "1.10.0").
#pragma once

#include <string_view>

namespace norvak::engineclient::api::types::versions {

// -1, 0 or 1. Missing parts and parts that are not decimal numbers count as 0.
int compare(std::string_view v1, std::string_view v2);
inline bool LessThan(std::string_view v, std::string_view other) { return compare(v, other) == -1; }
inline bool LessThanOrEqualTo(std::string_view v, std::string_view other) { return compare(v, other) <= 0; }
inline bool GreaterThan(std::string_view v, std::string_view other) { return compare(v, other) == 1; }
inline bool GreaterThanOrEqualTo(std::string_view v, std::string_view other) { return compare(v, other) >= 0; }
inline bool Equal(std::string_view v, std::string_view other) { return compare(v, other) == 0; }

}  // namespace norvak::engineclient::api::types::versions
