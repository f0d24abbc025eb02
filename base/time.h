// Durations and instants, with the texts Go's time package gives them.
//
// Time is nanoseconds since the Unix epoch on the system clock; every text form is UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Time Now();
int64_t UnixNano(Time t);
Time FromUnixNano(int64_t ns);

// Go's Duration.String: "1h2m3.5s", "1.5s", "12.345ms", "250µs", "1ns", "0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+", units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// Go's strconv.ParseBool.
Result<bool> ParseBool(std::string_view s);

// "2006-01-02T15:04:05Z".
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.999999999Z" with trailing zeros (and a bare dot) trimmed.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05.000000000Z": always nine fraction digits, so texts sort as times do.
std::string FormatRFC3339NanoFixed(Time t);
// "15:04:05.000000000Z".
std::string FormatClockNanoFixed(Time t);
// Go's Time.String for a UTC time: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string FormatTimeString(Time t);

// Go's time layouts, in its reference-time notation.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// An instant as whole seconds since the Unix epoch and the nanoseconds within that second:
// it holds every year a four-digit text can name, which Time cannot.
struct UnixTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// Go's time.ParseInLocation in a fixed zone zone_offset seconds east of UTC (the zone of a
// value that names none), for layouts made of literal text and the elements "2006" "01" "02"
// "15" "04" "05" ".999999999" "Z07:00". A fraction (comma or dot) is taken after the seconds
// even where the layout has none. Go's error texts ("parsing time \"x\" as
// \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\"", "...: month out of range").
Result<UnixTime> ParseInZone(std::string_view layout, std::string_view value, int zone_offset);

// Go's time.Parse(time.RFC3339, s): optional fraction, "Z" or "±hh:mm"; ParseInZone's errors.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace norvak::base
