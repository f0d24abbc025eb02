#include "engineclient/api/types/time/timestamp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::engineclient::api::types::time {
namespace {

// The layouts of the accepted date forms, in Go's reference-time notation.
constexpr std::string_view kNanoZone = "2006-01-02T15:04:05.999999999Z07:00";
constexpr std::string_view kNanoLocal = "2006-01-02T15:04:05.999999999";
constexpr std::string_view kSecondsZone = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kSecondsLocal = "2006-01-02T15:04:05";
constexpr std::string_view kMinutesZone = "2006-01-02T15:04Z07:00";
constexpr std::string_view kMinutesLocal = "2006-01-02T15:04";
constexpr std::string_view kHoursZone = "2006-01-02T15Z07:00";
constexpr std::string_view kHoursLocal = "2006-01-02T15";
constexpr std::string_view kDateZone = "2006-01-02Z07:00";
constexpr std::string_view kDateLocal = "2006-01-02";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Quoting as Go's time package does in its errors: only '"' and '\\' escaped, bytes outside
// printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// The elements of a layout, as Go's time.Parse names them in its errors.
enum class Elem { Literal, Year, Month, Day, Hour, Minute, Second, Fraction, Zone };

struct Chunk {
  Elem elem;
  std::string_view text;
};

constexpr std::pair<std::string_view, Elem> kElems[] = {
    {"2006", Elem::Year},   {"01", Elem::Month},  {"02", Elem::Day},       {"15", Elem::Hour},
    {"04", Elem::Minute},   {"05", Elem::Second}, {".999999999", Elem::Fraction}, {"Z07:00", Elem::Zone},
};

// The next element of layout: a run of literal text, or one element.
Chunk NextChunk(std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    for (const auto& [text, elem] : kElems) {
      if (layout.substr(i).starts_with(text)) {
        if (i > 0) return {Elem::Literal, layout.substr(0, i)};
        return {elem, text};
      }
    }
  }
  return {Elem::Literal, layout};
}

// A civil date-time as read from a value; zone_offset is set when the value names its zone.
struct Fields {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  std::optional<int> zone_offset;
};

// Go's time.Parse over the layouts above, with its error texts.
class LayoutParser {
 public:
  LayoutParser(std::string_view layout, std::string_view value) : layout_(layout), orig_(value), value_(value) {}

  base::Result<Fields> Parse() {
    Fields f;
    std::string_view layout = layout_;
    while (!layout.empty()) {
      Chunk c = NextChunk(layout);
      layout.remove_prefix(c.text.size());
      if (c.elem == Elem::Literal) {
        if (!value_.starts_with(c.text)) return Bad(c.text);
        value_.remove_prefix(c.text.size());
        continue;
      }
      std::string range;
      bool ok = true;
      switch (c.elem) {
        case Elem::Year: {
          if (value_.size() < 4 || !IsDigit(value_[0])) {
            ok = false;
            break;
          }
          std::string_view digits = value_.substr(0, 4);
          value_.remove_prefix(4);
          for (char ch : digits) ok = ok && IsDigit(ch);
          if (ok) f.year = std::stoi(std::string(digits));
          break;
        }
        case Elem::Month:
          ok = GetNum(true, f.month);
          if (ok && (f.month < 1 || f.month > 12)) range = "month";
          break;
        case Elem::Day: ok = GetNum(true, f.day); break;
        case Elem::Hour:
          ok = GetNum(false, f.hour);
          if (ok && f.hour >= 24) range = "hour";
          break;
        case Elem::Minute:
          ok = GetNum(true, f.minute);
          if (ok && f.minute >= 60) range = "minute";
          break;
        case Elem::Second:
          ok = GetNum(true, f.second);
          if (ok && f.second >= 60) range = "second";
          // A fraction the layout does not ask for is still taken.
          if (ok && range.empty() && NextChunk(layout).elem != Elem::Fraction && FractionNext()) TakeFraction(f);
          break;
        case Elem::Fraction:
          if (FractionNext()) TakeFraction(f);
          break;
        case Elem::Zone: ok = TakeZone(f, range); break;
        case Elem::Literal: break;
      }
      if (!range.empty()) return base::Error::New(Prefix() + ": " + range + " out of range");
      if (!ok) return Bad(c.text);
    }
    if (!value_.empty()) return base::Error::New(Prefix() + ": extra text: " + TimeQuote(value_));
    const auto ymd = std::chrono::year(static_cast<int>(f.year)) / f.month / std::chrono::last;
    if (f.day < 1 || static_cast<unsigned>(f.day) > static_cast<unsigned>(ymd.day())) {
      return base::Error::New(Prefix() + ": day out of range");
    }
    return f;
  }

 private:
  // Go's getnum: two digits, or one when not fixed.
  bool GetNum(bool fixed, int& out) {
    if (value_.empty() || !IsDigit(value_[0])) return false;
    if (value_.size() < 2 || !IsDigit(value_[1])) {
      if (fixed) return false;
      out = value_[0] - '0';
      value_.remove_prefix(1);
      return true;
    }
    out = (value_[0] - '0') * 10 + (value_[1] - '0');
    value_.remove_prefix(2);
    return true;
  }

  bool FractionNext() const {
    return value_.size() >= 2 && (value_[0] == '.' || value_[0] == ',') && IsDigit(value_[1]);
  }

  // Any number of digits; those past the ninth are dropped.
  void TakeFraction(Fields& f) {
    size_t n = 1;
    while (n < value_.size() && IsDigit(value_[n])) ++n;
    int64_t nanos = 0;
    for (size_t i = 1; i < 10; ++i) nanos = nanos * 10 + (i < n ? value_[i] - '0' : 0);
    f.nanos = nanos;
    value_.remove_prefix(n);
  }

  bool TakeZone(Fields& f, std::string& range) {
    if (!value_.empty() && value_[0] == 'Z') {
      value_.remove_prefix(1);
      f.zone_offset = 0;
      return true;
    }
    if (value_.size() < 6 || value_[3] != ':') return false;
    const char sign = value_[0];
    const std::string_view hh = value_.substr(1, 2), mm = value_.substr(4, 2);
    value_.remove_prefix(6);
    auto two = [](std::string_view s, int& out) {
      if (!IsDigit(s[0]) || !IsDigit(s[1])) return false;
      out = (s[0] - '0') * 10 + (s[1] - '0');
      return true;
    };
    int h = 0, m = 0;
    if (!two(hh, h) || !two(mm, m)) return false;
    if (h > 24) range = "time zone offset hour";
    if (m > 60) range = "time zone offset minute";
    if (sign != '+' && sign != '-') return false;
    f.zone_offset = (sign == '-' ? -1 : 1) * (h * 60 + m) * 60;
    return true;
  }

  std::string Prefix() const { return "parsing time " + TimeQuote(orig_); }
  base::Error Bad(std::string_view elem) const {
    return base::Error::New(Prefix() + " as " + TimeQuote(layout_) + ": cannot parse " + TimeQuote(value_) + " as " +
                            TimeQuote(elem));
  }

  std::string_view layout_;
  std::string_view orig_;
  std::string_view value_;
};

size_t Count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

std::string_view ChooseLayout(std::string_view value, bool has_zone) {
  if (value.find('.') != std::string_view::npos) return has_zone ? kNanoZone : kNanoLocal;
  if (value.find('T') == std::string_view::npos) return has_zone ? kDateZone : kDateLocal;
  size_t colons = Count(value, ':');
  // An offset such as +02:00 brings a colon of its own.
  if (has_zone && value.find_first_of("zZ") == std::string_view::npos && colons > 0) --colons;
  switch (colons) {
    case 0: return has_zone ? kHoursZone : kHoursLocal;
    case 1: return has_zone ? kMinutesZone : kMinutesLocal;
    default: return has_zone ? kSecondsZone : kSecondsLocal;
  }
}

// Go's strconv.ParseInt(s, 10, 64), with its error texts.
base::Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": " + std::string(why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!IsDigit(c)) return fail("invalid syntax");
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

base::Result<Timestamp> ParseTimestamp(std::string_view value) {
  const size_t dot = value.find('.');
  base::Result<int64_t> seconds = ParseInt64(value.substr(0, dot));
  if (!seconds.ok()) return seconds.error();
  if (dot == std::string_view::npos) return Timestamp{*seconds, 0};
  const std::string_view fraction = value.substr(dot + 1);
  base::Result<int64_t> nanos = ParseInt64(fraction);
  if (!nanos.ok()) return nanos.error();
  const double scale = std::pow(10.0, 9.0 - static_cast<double>(fraction.size()));
  return Timestamp{*seconds, static_cast<int64_t>(static_cast<double>(*nanos) * scale)};
}

int LocalZoneOffset(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  return static_cast<int>(local.tm_gmtoff);
}

base::Result<std::string> GetTimestamp(std::string_view value, base::Time reference, std::optional<int> zone_offset) {
  if (value != "0") {
    if (base::Result<base::Duration> d = base::ParseDuration(value); d.ok()) {
      // 128 bits: a duration near the limits pushed past the range of the nanosecond clock.
      const __int128 ns = static_cast<__int128>(base::UnixNano(reference)) - d->count();
      __int128 secs = ns / 1'000'000'000;
      if (ns % 1'000'000'000 < 0) --secs;
      return base::Sprintf("%d", static_cast<int64_t>(secs));
    }
  }
  const bool has_zone = value.find_first_of("zZ+") != std::string_view::npos || Count(value, '-') == 3;
  base::Result<Fields> parsed = LayoutParser(ChooseLayout(value, has_zone), value).Parse();
  if (!parsed.ok()) {
    // A value with a "-" was meant as a date: its parse error tells best what is wrong.
    if (value.find('-') != std::string_view::npos) return parsed.error();
    if (!ParseTimestamp(value).ok()) return base::Errorf("failed to parse value as time or duration: %q", value);
    return std::string(value);
  }
  const Fields& f = *parsed;
  const int offset = f.zone_offset ? *f.zone_offset : zone_offset ? *zone_offset : LocalZoneOffset(reference);
  const auto days = std::chrono::sys_days(std::chrono::year(static_cast<int>(f.year)) / f.month / f.day);
  const int64_t secs = int64_t{days.time_since_epoch().count()} * 86400 + f.hour * 3600 + f.minute * 60 + f.second -
                       offset;
  return base::Sprintf("%d.%09d", secs, f.nanos);
}

}  // namespace norvak::engineclient::api::types::time
