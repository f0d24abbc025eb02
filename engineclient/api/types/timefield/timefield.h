// A point in time as engine records carry it, including the engine's zero time (the first instant
// of year 1, UTC), which lies outside base::Time's range and marks "never".
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace norvak::engineclient::api::types::timefield {

struct Time {
  std::optional<base::Time> t;  // empty: the zero time

  bool IsZero() const { return !t.has_value(); }
  friend bool operator==(const Time&, const Time&) = default;
};

inline constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

}  // namespace norvak::engineclient::api::types::timefield

namespace norvak::base::json {

// RFC 3339 with up to nine fraction digits; the zero time as "0001-01-01T00:00:00Z".
template <>
struct Codec<engineclient::api::types::timefield::Time> {
  static Error Encode(const engineclient::api::types::timefield::Time& v, Writer& w);
  static Error Decode(std::string_view data, engineclient::api::types::timefield::Time& v);
};

}  // namespace norvak::base::json
