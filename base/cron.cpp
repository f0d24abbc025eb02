/*
 * Parses a cron line into bitsets, then searches them for the next firing time. ParseCron splits
 * the line into five pieces and gives each to field, which sets the allowed values as bits and
 * uses value for single numbers or names. Next starts at the minute after t and jumps forward by
 * month, day, hour or minute until all the sets match. Next trusts the ranges that field checked,
 * so the two must agree on what each bit index means.
 */
#include "base/cron.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::base {

namespace {

constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A name gives its index plus names_from: "mar" is 2 + 1 = 3 for months, "sun" is 0 + 0. Otherwise
// the text must be one to four digits, so v stays at 9999 or below and cannot overflow.
Result<int> value(std::string_view s, int names_from, const char* const* names, size_t count) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; names && i < count; i++)
    if (lower == names[i]) return static_cast<int>(i) + names_from;
  if (s.empty() || s.size() > 4) return Errorf("failed to parse int from %s", std::string(s));
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("failed to parse int from %s", std::string(s));
    v = v * 10 + (c - '0');
  }
  return v;
}

template <size_t N>
Error field(std::string_view text, int lo, int hi, std::bitset<N>& bits, bool* star, const char* const* names,
            size_t count, int names_from) {
  if (text.empty()) return Error::New("empty field");
  for (const std::string& part : Split(text, ",")) {
    std::string range = part;
    int step = 1;
    if (auto slash = part.find('/'); slash != std::string::npos) {
      // Passing no names makes a step numeric only, and zero is refused because the loop below
      // would never advance.
      auto s = value(std::string_view(part).substr(slash + 1), 0, nullptr, 0);
      if (!s.ok()) return s.error();
      if (*s == 0) return Errorf("step of range should be a positive number: %s", part);
      step = *s;
      range = part.substr(0, slash);
    }
    int from = lo, to = hi;
    if (range == "*" || range == "?") {
      if (star && step == 1 && text == range) *star = true;
    } else if (auto dash = range.find('-'); dash != std::string::npos) {
      auto a = value(std::string_view(range).substr(0, dash), names_from, names, count);
      auto b = value(std::string_view(range).substr(dash + 1), names_from, names, count);
      if (!a.ok()) return a.error();
      if (!b.ok()) return b.error();
      from = *a, to = *b;
    } else {
      auto a = value(range, names_from, names, count);
      if (!a.ok()) return a.error();
      from = to = *a;
      // A single value with a step runs to the maximum: minute "5/15" gives 5, 20, 35, 50.
      if (part.find('/') != std::string::npos) to = hi;
    }
    // These checks keep each index inside the bitset, whose set throws when out of range.
    if (from < lo) return Errorf("beginning of range (%d) below minimum (%d): %s", from, lo, part);
    if (to > hi) return Errorf("end of range (%d) above maximum (%d): %s", to, hi, part);
    if (from > to) return Errorf("beginning of range (%d) beyond end of range (%d): %s", from, to, part);
    for (int v = from; v <= to; v += step) bits.set(static_cast<size_t>(v));
  }
  return {};
}

}  // namespace

Result<CronSchedule> ParseCron(std::string_view spec) {
  std::vector<std::string> f;
  for (const std::string& p : Split(spec, " "))
    if (!p.empty()) f.push_back(p);
  if (f.size() != 5) return Errorf("expected exactly 5 fields, found %d: %s", static_cast<int>(f.size()), std::string(spec));
  CronSchedule s;
  if (auto e = field(f[0], 0, 59, s.Minute, nullptr, nullptr, 0, 0)) return e;
  if (auto e = field(f[1], 0, 23, s.Hour, nullptr, nullptr, 0, 0)) return e;
  if (auto e = field(f[2], 1, 31, s.Dom, &s.DomStar, nullptr, 0, 0)) return e;
  if (auto e = field(f[3], 1, 12, s.Month, nullptr, kMonths, 12, 1)) return e;
  if (auto e = field(f[4], 0, 6, s.Dow, &s.DowStar, kDays, 7, 0)) return e;
  return s;
}

time_t CronSchedule::Next(time_t t) const {
  struct tm tm;
  ::localtime_r(&t, &tm);
  tm.tm_sec = 0;
  // Minute 60 is carried into the next hour by mktime. For t at 10:07:30 the search starts at
  // 10:08:00, so a match is later than t.
  tm.tm_min += 1;
  tm.tm_isdst = -1;
  time_t cur = ::mktime(&tm);
  const time_t limit = t + 5 * 366 * 24 * 3600;
  while (cur <= limit) {
    ::localtime_r(&cur, &tm);
    auto advance = [&](int& field, bool zeroMin, bool zeroHour, bool zeroDay) {
      field += 1;
      // Without this, January 31 plus one month would become February 31, which mktime turns into
      // early March, skipping February.
      if (zeroDay) tm.tm_mday = 1;
      if (zeroHour) tm.tm_hour = 0;
      if (zeroMin) tm.tm_min = 0;
      tm.tm_sec = 0;
      tm.tm_isdst = -1;
      cur = ::mktime(&tm);
    };
    // Coarse fields are tested first, and each jump restarts the tests because a carry may change
    // a coarser field.
    if (!Month[static_cast<size_t>(tm.tm_mon + 1)]) {
      advance(tm.tm_mon, true, true, true);
      continue;
    }
    const bool domMatch = Dom[static_cast<size_t>(tm.tm_mday)];
    const bool dowMatch = Dow[static_cast<size_t>(tm.tm_wday)];
    // With both days restricted either one suffices: "0 0 13 * 5" fires on each 13th and each
    // Friday.
    const bool dayMatch = (DomStar || DowStar) ? (domMatch && dowMatch) : (domMatch || dowMatch);
    if (!dayMatch) {
      advance(tm.tm_mday, true, true, false);
      continue;
    }
    if (!Hour[static_cast<size_t>(tm.tm_hour)]) {
      advance(tm.tm_hour, true, false, false);
      continue;
    }
    if (!Minute[static_cast<size_t>(tm.tm_min)]) {
      advance(tm.tm_min, false, false, false);
      continue;
    }
    return cur;
  }
  // Reached by dates that do not exist, such as "0 0 30 2 *".
  return 0;
}

}  // namespace norvak::base
