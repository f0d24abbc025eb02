/*
 * Turns a user's time text into decimal Unix seconds by trying three readings in a fixed order. A
 * duration comes first and is subtracted from the reference time; then the text's shape picks one
 * date layout, which is parsed in the given or local zone; last, plain seconds with an optional
 * fraction are checked and passed through. The order decides which error the caller sees when no
 * reading fits.
 */
#include "engineclient/api/types/time/timestamp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/atoi.h"
#include "base/format.h"
#include "base/strings.h"

namespace norvak::engineclient::api::types::time {
namespace {

// The layouts of the accepted date forms, in Go's reference-time notation.
constexpr std::string_view kNanoZone = base::kRFC3339Nano;
constexpr std::string_view kNanoLocal = "2006-01-02T15:04:05.999999999";
constexpr std::string_view kSecondsZone = base::kRFC3339;
constexpr std::string_view kSecondsLocal = "2006-01-02T15:04:05";
constexpr std::string_view kMinutesZone = "2006-01-02T15:04Z07:00";
constexpr std::string_view kMinutesLocal = "2006-01-02T15:04";
constexpr std::string_view kHoursZone = "2006-01-02T15Z07:00";
constexpr std::string_view kHoursLocal = "2006-01-02T15";
constexpr std::string_view kDateZone = "2006-01-02Z07:00";
constexpr std::string_view kDateLocal = "2006-01-02";

size_t Count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

// Picks a layout from the punctuation alone and validates nothing; the parser rejects what doesn't
// fit. A dot decides first, so a value with a fraction must have a full time of day.
std::string_view ChooseLayout(std::string_view value, bool has_zone) {
  if (value.find('.') != std::string_view::npos) return has_zone ? kNanoZone : kNanoLocal;
  if (value.find('T') == std::string_view::npos) return has_zone ? kDateZone : kDateLocal;
  // "2006-01-02T15:04+02:00" has two colons; less the offset's one, that leaves the minutes
  // layout. The test for zero below keeps this unsigned count from wrapping when an offset has no
  // colon.
  size_t colons = Count(value, ':');
  // An offset such as +02:00 brings a colon of its own.
  if (has_zone && value.find_first_of("zZ") == std::string_view::npos && colons > 0) --colons;
  switch (colons) {
    case 0: return has_zone ? kHoursZone : kHoursLocal;
    case 1: return has_zone ? kMinutesZone : kMinutesLocal;
    default: return has_zone ? kSecondsZone : kSecondsLocal;
  }
}


}  // namespace

// The sign stays with the seconds: "-3.25" gives -3 and 250000000. An empty part on either side of
// the dot is an error.
base::Result<Timestamp> ParseTimestamp(std::string_view value) {
  const size_t dot = value.find('.');
  base::Result<int64_t> seconds = base::ParseInt(value.substr(0, dot));
  if (!seconds.ok()) return seconds.error();
  if (dot == std::string_view::npos) return Timestamp{*seconds, 0};
  const std::string_view fraction = value.substr(dot + 1);
  base::Result<int64_t> nanos = base::ParseInt(fraction);
  if (!nanos.ok()) return nanos.error();
  // Scales the digits to nanoseconds: "5" becomes 5 * 10^8. Beyond nine digits the power is
  // negative and the cast cuts the rest off.
  const double scale = std::pow(10.0, 9.0 - static_cast<double>(fraction.size()));
  return Timestamp{*seconds, static_cast<int64_t>(static_cast<double>(*nanos) * scale)};
}

// The offset is the one in force at t, so with daylight saving it may differ from the offset on
// the date being parsed.
int LocalZoneOffset(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  return static_cast<int>(local.tm_gmtoff);
}

base::Result<std::string> GetTimestamp(std::string_view value, base::Time reference, std::optional<int> zone_offset) {
  // "0" would otherwise read as a zero duration and give the reference time instead of the
  // timestamp 0.
  if (value != "0") {
    if (base::Result<base::Duration> d = base::ParseDuration(value); d.ok()) {
      // 128 bits: a duration near the limits pushed past the range of the nanosecond clock.
      const __int128 ns = static_cast<__int128>(base::UnixNano(reference)) - d->count();
      __int128 secs = ns / 1'000'000'000;
      // Division truncates toward zero, so this makes it a floor: -1500000000 ns gives -1, then
      // -2.
      if (ns % 1'000'000'000 < 0) --secs;
      return base::Sprintf("%d", static_cast<int64_t>(secs));
    }
  }
  // A date has two "-" of its own; a third one is the sign of an offset such as -07:00.
  const bool has_zone = value.find_first_of("zZ+") != std::string_view::npos || Count(value, '-') == 3;
  const int offset = zone_offset ? *zone_offset : LocalZoneOffset(reference);
  base::Result<base::UnixTime> parsed = base::ParseInZone(ChooseLayout(value, has_zone), value, offset);
  if (!parsed.ok()) {
    // A value with a "-" was meant as a date: its parse error tells best what is wrong.
    if (value.find('-') != std::string_view::npos) return parsed.error();
    // The parse is only a check. The original text is returned, so the digits of its fraction stay
    // as given.
    if (!ParseTimestamp(value).ok()) return base::Errorf("failed to parse value as time or duration: %q", value);
    return std::string(value);
  }
  return base::Sprintf("%d.%09d", parsed->sec, parsed->nsec);
}

}  // namespace norvak::engineclient::api::types::time
