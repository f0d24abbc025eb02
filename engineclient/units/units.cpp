/*
 * Turns byte counts into short text and back, and ulimit names into resource numbers.
 * FromHumanSize and RAMInBytes both go through parseSize and differ just in the unit table they
 * pass; it cuts the text in two, reads the number with ParseFloat and scales it by the suffix. The
 * lookup tables behind functions are built on first use and shared by reference.
 */
#include "engineclient/units/units.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::engineclient::units {

namespace {

constexpr std::string_view kDecimalNames[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

// strconv.ParseFloat(s, 64) with its error texts.
base::Result<double> ParseFloat(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::Errorf("strconv.ParseFloat: parsing %s: %s", base::Quote(s), why);
  };
  std::string_view body = s;
  // std::from_chars takes no leading plus, so one is removed here.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return fail("invalid syntax");
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Tested before the range: "1.2.3" stops at the second dot, while a number out of range is still
  // consumed to its end.
  if (ptr != body.data() + body.size()) return fail("invalid syntax");
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc()) return fail("invalid syntax");
  return v;
}

const std::map<std::string, int, std::less<>>& RlimitNumbers() {
  static const std::map<std::string, int, std::less<>> table = {
      {"cpu", 0},     {"fsize", 1},       {"data", 2},      {"stack", 3},  {"core", 4},
      {"rss", 5},     {"nproc", 6},       {"nofile", 7},    {"memlock", 8}, {"locks", 10},
      {"sigpending", 11}, {"msgqueue", 12}, {"nice", 13}, {"rtprio", 14}, {"rttime", 15},
  };
  return table;
}

}  // namespace

const UnitMap& DecimalMap() {
  static const UnitMap table = {{'k', 1000LL},
                                {'m', 1000LL * 1000},
                                {'g', 1000LL * 1000 * 1000},
                                {'t', 1000LL * 1000 * 1000 * 1000},
                                {'p', 1000LL * 1000 * 1000 * 1000 * 1000}};
  return table;
}

const UnitMap& BinaryMap() {
  static const UnitMap table = {{'k', 1LL << 10}, {'m', 1LL << 20}, {'g', 1LL << 30}, {'t', 1LL << 40}, {'p', 1LL << 50}};
  return table;
}

std::string HumanSizeWithPrecision(double size, int precision) {
  size_t i = 0;
  // The limit is tested before rounding, so 999999 stops at 999.999 and prints as "1000kB". Past
  // the last name the number just grows.
  while (size >= 1000.0 && i < std::size(kDecimalNames) - 1) {
    size /= 1000.0;
    i++;
  }
  return base::Sprintf("%.*g%s", precision, size, kDecimalNames[i]);
}

std::string HumanSize(double size) { return HumanSizeWithPrecision(size, 4); }

base::Result<int64_t> FromHumanSize(std::string_view size) { return parseSize(size, DecimalMap()); }
base::Result<int64_t> RAMInBytes(std::string_view size) { return parseSize(size, BinaryMap()); }

base::Result<int64_t> parseSize(std::string_view text, const UnitMap& units) {
  size_t sep = text.find_last_of("0123456789. ");
  auto invalid_size = [&] { return base::Errorf("invalid size: '%s'", text); };
  if (sep == std::string_view::npos) return invalid_size();
  // Drops a single blank: "1.5 KiB" gives "1.5" and "KiB", while a second blank stays in the
  // number and fails to parse.
  std::string_view num = text[sep] == ' ' ? text.substr(0, sep) : text.substr(0, sep + 1);
  std::string_view sfx_raw = text.substr(sep + 1);

  auto parsed = ParseFloat(num);
  if (!parsed.ok()) return parsed.error();
  double value = *parsed;
  // NaN, which "nan " parses to, gets past this test; the negated comparison at the end refuses
  // it.
  if (value < 0) return invalid_size();

  auto bad_suffix = [](std::string_view sfx) { return base::Errorf("invalid suffix: '%s'", sfx); };
  if (!sfx_raw.empty()) {
    if (sfx_raw.size() > 3) return bad_suffix(sfx_raw);
    // From here on errors quote the lower-case suffix: "10KX" reports 'kx'.
    std::string sfx = base::ToLower(sfx_raw);
    if (sfx[0] == 'b') {
      if (sfx.size() > 1) return bad_suffix(sfx);
    } else {
      auto it = units.find(sfx[0]);
      if (it == units.end()) return bad_suffix(sfx);
      // Scaled as a double, so "1.5k" keeps its fraction and gives 1500 or 1536.
      value *= static_cast<double>(it->second);
      if ((sfx.size() == 2 && sfx[1] != 'b') || (sfx.size() == 3 && sfx.substr(1) != "ib")) return bad_suffix(sfx);
    }
  }
  // Beyond int64 the conversion would be undefined: refuse the size instead.
  if (!(value < 9223372036854775808.0)) return invalid_size();
  // Cuts the fraction off: "1.9" gives 1.
  return static_cast<int64_t>(value);
}

std::string Ulimit::String() const { return base::Sprintf("%s=%d:%d", Name, Soft, Hard); }

base::Result<Rlimit> Ulimit::GetRlimit() const {
  auto it = RlimitNumbers().find(Name);
  if (it == RlimitNumbers().end()) return base::Errorf("invalid ulimit name %s", Name);
  // A negative limit wraps around: -1 becomes the largest uint64_t.
  return Rlimit{it->second, static_cast<uint64_t>(Hard), static_cast<uint64_t>(Soft)};
}

}  // namespace norvak::engineclient::units
