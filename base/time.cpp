/*
 * Turns nanosecond durations and instants into text and reads them back. The instant formatters
 * split a time into UTC fields with ToCivil and join the pieces they need; FormatDuration instead
 * fills a stack buffer from its end. Layout parsing runs the other way: LayoutParser eats the
 * value piece by piece as NextChunk cuts up the layout, then DaysFromCivil turns the fields into
 * seconds since the epoch. ParseRFC3339 builds on that and narrows the result to what a nanosecond
 * count can hold. Bad input comes back as an Error in the Result.
 */
#include "base/time.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/strings.h"

namespace norvak::base {

Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

int64_t UnixNano(Time t) { return t.time_since_epoch().count(); }

Time FromUnixNano(int64_t ns) { return Time(Duration(ns)); }

namespace {

// Go's fmtFrac: the fraction v/10^prec without trailing zeros (nothing when it is zero),
// written backwards into buf ending at w; returns v/10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Stays false until the first non-zero digit from the right, which is how trailing zeros vanish.
  // With v = 1500 and prec = 3 the digits come as 0, 0, 5, so ".5" is written and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Go's time.quote: non-ASCII and control bytes as \x escapes.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; without the cast a byte such as 0xC2 would be negative and give a
    // bad index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view orig) { return Error::New("time: invalid duration " + TimeQuote(orig)); }

// 2^63, one more than the largest int64: the magnitude of the most negative duration.
// ParseDuration holds positive results to one less at its end.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

// Howard Hinnant's days-from-civil inverse, valid across the whole int64 nanosecond range.
Civil ToCivil(Time t) {
  int64_t ns = UnixNano(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder and
  // must borrow a second: -500'000'000 ns becomes secs -1 and frac 500'000'000. The same borrowing
  // for days then gives 23:59:59 on day -1.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 0000-03-01, so that a leap day ends its year and the month arithmetic needs
  // no leap case. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: January 1
  // of the March-based year 1969, which the last step moves to 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return {y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60), frac};
}

// The inverse of ToCivil's date steps, with the same March-based year: 1970-01-01 gives y 1969,
// era 4, doy 306, doe 135080 and so 0. It does not check the day; Parse tests that against DaysIn
// first.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month indexes the table and must be 1 to 12; Parse has turned away other months before it gets
// here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

std::string DatePart(const Civil& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

std::string ClockPart(const Civil& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buf;
}

std::string FixedFraction(int64_t nanos) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  return buf;
}

// Go's ".999999999": trailing zeros dropped, and the dot too when nothing is left.
std::string TrimmedFraction(int64_t nanos) {
  std::string f = FixedFraction(nanos);
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  if (f.size() == 1) f.clear();
  return f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Largest: "-2562047h47m16.854775808s".
  char buf[32];
  // w is the start of the text written so far and moves down, so a unit is put in before its
  // number and the seconds before the hours.
  int w = sizeof buf;
  int64_t count = d.count();
  bool neg = count < 0;
  // Negated as unsigned, since the magnitude of the smallest int64, 2^63, has no int64 form.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Below one second a single smaller unit is used, with prec as the number of decimal places
  // between it and a nanosecond: 12'345'000 has prec 6 and gives "12.345ms".
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 'µ' micro sign, as Go writes it
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    // From here u counts whole seconds. For 90 minutes it is 5400: "0" is written, then "30m" from
    // 90, then "1h" from 1, so lower units stay even when zero.
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too,
  // while a lone "-" is left empty and fails next.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return InvalidDuration(orig);
    // Leading integer.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiplication so that it cannot wrap; the test after it catches a last
      // digit too many, as in 9223372036854775809.
      if (v > kMaxDuration / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxDuration) return InvalidDuration(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && is_digit(s[k]); ++k) {
        // Further digits are consumed but change neither f nor scale, so their ratio still holds.
        if (overflow) continue;
        if (f > (kMaxDuration - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMaxDuration) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return InvalidDuration(orig);
    // The unit runs to the next digit or dot, so "1h2m" splits at the 2, and a sign in the middle,
    // as in "1h-2m", makes the unknown unit "h-".
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || is_digit(s[u]))) ++u;
    if (u == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_name == "ns") {
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_name == "ms") {
      unit = 1'000'000;
    } else if (unit_name == "s") {
      unit = 1'000'000'000;
    } else if (unit_name == "m") {
      unit = 60'000'000'000;
    } else if (unit_name == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(unit_name) + " in duration " + TimeQuote(orig));
    }
    // Dividing the bound avoids a product that could wrap: for hours the limit is 2562047, so
    // "3000000h" stops here.
    if (v > kMaxDuration / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact enough for fractions of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return InvalidDuration(orig);
    }
    d += v;
    if (d > kMaxDuration) return InvalidDuration(orig);
  }
  // A magnitude of 2^63 is legal only with a minus sign: its unsigned negation converts to the
  // smallest int64.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kMaxDuration - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::New("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

std::string FormatRFC3339(Time t) {
  Civil c = ToCivil(t);
  return DatePart(c) + "T" + ClockPart(c) + "Z";
}

std::string FormatRFC3339Nano(Time t) {
  Civil c = ToCivil(t);
  return DatePart(c) + "T" + ClockPart(c) + TrimmedFraction(c.nanos) + "Z";
}

std::string FormatRFC3339NanoFixed(Time t) {
  Civil c = ToCivil(t);
  return DatePart(c) + "T" + ClockPart(c) + FixedFraction(c.nanos) + "Z";
}

std::string FormatClockNanoFixed(Time t) {
  Civil c = ToCivil(t);
  return ClockPart(c) + FixedFraction(c.nanos) + "Z";
}

std::string FormatTimeString(Time t) {
  Civil c = ToCivil(t);
  return DatePart(c) + " " + ClockPart(c) + TrimmedFraction(c.nanos) + " +0000 UTC";
}

namespace {

// The layout elements, as Go's time.Parse names them in its errors.
enum class Elem { kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone };

constexpr std::pair<std::string_view, Elem> kElems[] = {
    {"2006", Elem::kYear},   {"01", Elem::kMonth},  {"02", Elem::kDay},
    {"15", Elem::kHour},     {"04", Elem::kMinute}, {"05", Elem::kSecond},
    {".999999999", Elem::kFraction}, {"Z07:00", Elem::kZone},
};

struct Chunk {
  Elem elem;
  std::string_view text;
};

// The next piece of a layout: a run of literal text, or one element.
Chunk NextChunk(std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    for (const auto& [text, elem] : kElems) {
      if (layout.substr(i).starts_with(text)) {
        // The element is left for the next call, which finds it at position 0: "-01" yields "-"
        // and then "01".
        if (i > 0) return {Elem::kLiteral, layout.substr(0, i)};
        return {elem, text};
      }
    }
  }
  return {Elem::kLiteral, layout};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's time.Parse walks the layout element by element; the element names appear in its errors.
class LayoutParser {
 public:
  // Good for one Parse: value_ shrinks from the front as pieces match, while orig_ and layout_
  // stay whole for the error texts. The object holds only views, so both texts must outlive it.
  LayoutParser(std::string_view layout, std::string_view value) : layout_(layout), orig_(value), value_(value) {}

  Result<UnixTime> Parse(int zone_offset) {
    int64_t year = 0;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    std::optional<int> offset;
    for (std::string_view layout = layout_; !layout.empty();) {
      const Chunk c = NextChunk(layout);
      layout.remove_prefix(c.text.size());
      bool ok = true;
      // Kept apart from ok: a number that reads well but is out of range gets its own message,
      // which wins when both are set, as a bad zone can do.
      std::string_view range;
      switch (c.elem) {
        case Elem::kLiteral:
          ok = value_.starts_with(c.text);
          if (ok) value_.remove_prefix(c.text.size());
          break;
        case Elem::kYear: {
          if (value_.size() < 4 || !IsDigit(value_[0])) {
            ok = false;
            break;
          }
          // As Go, a failure then shows the text after the four characters taken.
          const std::string_view digits = value_.substr(0, 4);
          value_.remove_prefix(4);
          ok = std::all_of(digits.begin(), digits.end(), IsDigit);
          if (ok) year = (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0');
          break;
        }
        case Elem::kMonth:
          ok = GetNum(true, month);
          if (ok && (month < 1 || month > 12)) range = "month";
          break;
        // Only digits are checked here, since the month and year may stand later in the layout.
        case Elem::kDay: ok = GetNum(true, day); break;
        case Elem::kHour:
          ok = GetNum(false, hour);
          if (ok && hour >= 24) range = "hour";
          break;
        case Elem::kMinute:
          ok = GetNum(true, minute);
          if (ok && minute >= 60) range = "minute";
          break;
        case Elem::kSecond: {
          // A fraction is taken although the layout has none here; Go even takes one in place
          // of the seconds (".5" reads as 00.5).
          const bool fraction_follows = NextChunk(layout).elem == Elem::kFraction;
          // Digits are demanded unless a fraction stands here and the layout has none of its own
          // next. In "59:.5" the seconds then stay 0 and nanos becomes 500'000'000.
          if (!FractionNext() || fraction_follows) {
            ok = GetNum(true, second);
            if (ok && second >= 60) range = "second";
          }
          if (ok && range.empty() && !fraction_follows && FractionNext()) nanos = TakeFraction();
          break;
        }
        case Elem::kFraction:
          if (FractionNext()) nanos = TakeFraction();
          break;
        case Elem::kZone: ok = TakeZone(offset, range); break;
      }
      if (!range.empty()) return Error::New(Prefix() + ": " + std::string(range) + " out of range");
      if (!ok) {
        return Error::New(Prefix() + " as " + TimeQuote(layout_) + ": cannot parse " + TimeQuote(value_) + " as " +
                          TimeQuote(c.text));
      }
    }
    if (!value_.empty()) return Error::New(Prefix() + ": extra text: " + TimeQuote(value_));
    if (day < 1 || day > DaysIn(month, year)) return Error::New(Prefix() + ": day out of range");
    // Local time less its offset east gives UTC, so 23:00 at +01:00 becomes 22:00. The value's own
    // zone comes before zone_offset.
    const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                         offset.value_or(zone_offset);
    return UnixTime{secs, nanos};
  }

  std::string Prefix() const { return "parsing time " + TimeQuote(orig_); }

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
  int64_t TakeFraction() {
    size_t n = 1;
    while (n < value_.size() && IsDigit(value_[n])) ++n;
    int64_t nanos = 0;
    // Pads to nine places, so ".12" gives 120'000'000; the i < n test keeps reads inside the
    // digits found.
    for (size_t i = 1; i < 10; ++i) nanos = nanos * 10 + (i < n ? value_[i] - '0' : 0);
    value_.remove_prefix(n);
    return nanos;
  }

  // "Z" or "±hh:mm". Go reports a bad offset with the text after the six characters it took.
  bool TakeZone(std::optional<int>& offset, std::string_view& range) {
    if (!value_.empty() && value_[0] == 'Z') {
      value_.remove_prefix(1);
      // Set to 0 rather than left empty, so that "Z" overrides zone_offset.
      offset = 0;
      return true;
    }
    if (value_.size() < 6 || value_[3] != ':') return false;
    const char sign = value_[0];
    const std::string_view hh = value_.substr(1, 2), mm = value_.substr(4, 2);
    value_.remove_prefix(6);
    int h = 0, m = 0;
    if (!TwoDigits(hh, h) || !TwoDigits(mm, m)) return false;
    // Go allows 24 hours and 60 minutes: some people write offsets so.
    if (h > 24) range = "time zone offset hour";
    if (m > 60) range = "time zone offset minute";
    if (sign != '+' && sign != '-') return false;
    // Seconds east of UTC: "-07:30" gives -(7 * 60 + 30) * 60 = -27000.
    offset = (sign == '-' ? -1 : 1) * (h * 60 + m) * 60;
    return true;
  }

  static bool TwoDigits(std::string_view s, int& out) {
    if (!IsDigit(s[0]) || !IsDigit(s[1])) return false;
    out = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
  }

  std::string_view layout_;
  std::string_view orig_;
  std::string_view value_;
};

}  // namespace

Result<UnixTime> ParseInZone(std::string_view layout, std::string_view value, int zone_offset) {
  return LayoutParser(layout, value).Parse(zone_offset);
}

Result<Time> ParseRFC3339(std::string_view s) {
  // The 0 has no effect: this layout has a zone element, and a value without a zone fails there.
  Result<UnixTime> t = ParseInZone(kRFC3339, s, 0);
  if (!t.ok()) return t.error();
  // The nanosecond clock spans 1677-09-21 to 2262-04-11.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // One second is held back from the largest whole second, so that the product below plus up to
  // 999'999'999 ns stays within int64.
  if (t->sec > kMaxSecs || t->sec < -kMaxSecs) return Error::New("parsing time " + TimeQuote(s) + ": year out of range");
  return FromUnixNano(t->sec * 1'000'000'000 + t->nsec);
}

}  // namespace norvak::base
