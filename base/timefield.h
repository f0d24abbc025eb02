// A point in time as records exchanged with Go peers carry it, including Go's zero time (the
// first instant of year 1, UTC), which lies outside base::Time's range and marks "never" or
// "unset".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace norvak::base::timefield {

struct Time {
  std::optional<base::Time> t;  // empty: the zero time

  bool IsZero() const { return !t.has_value(); }
  // Go's Time.String: "2006-01-02 15:04:05.999999999 +0000 UTC".
  std::string String() const;
  friend bool operator==(const Time&, const Time&) = default;
};

inline constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

}  // namespace norvak::base::timefield

namespace norvak::base::json {

// RFC 3339 with up to nine fraction digits; the zero time as "0001-01-01T00:00:00Z".
template <>
struct Codec<timefield::Time> {
  static Error Encode(const timefield::Time& v, Writer& w);
  static Error Decode(std::string_view data, timefield::Time& v);
};

}  // namespace norvak::base::json
