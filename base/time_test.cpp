/*
 * Checks the duration, boolean and time texts of base/time.h, mostly against literal expected
 * results. Most tests loop over a local table of inputs and wanted outputs, so a new case is
 * usually a new row. A failed ASSERT ends the test before a Result of the wrong kind is read,
 * while a failed EXPECT lets later rows run. Error messages are compared in full, so a change of
 * wording fails here.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace norvak::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The rows step across the unit boundaries: 1100 ns moves to µs, 1500 ms to seconds, 90 minutes to
// hours. Zero units below the largest stay ("1h30m0s"). The last two rows are the ends of int64,
// where the negative magnitude is one greater than the positive.
TEST(Duration, FormatsAsGo) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(250), "250\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {microseconds(12345), "12.345ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(90), "1h30m0s"},
      {nanoseconds(-1), "-1ns"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Units may come in any order ("10.5s4m"), and digits may be missing on one side of the dot. The
// row of threes falls short of 20 minutes by less than a nanosecond, and double arithmetic rounds
// it up. The last row has 21 fraction digits: 19 fit the accumulator and the other two are
// dropped.
TEST(Duration, ParsesGoGrammar) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Rows fail at different stages: 9223372036854775808ns passes the digit loop and is turned away
// only by the last check for positive values, the negative row with one more fails among the
// digits, and 3000000h fails before it is multiplied by its unit.
TEST(Duration, ParseErrorsAsGo) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1q", R"(time: unknown unit "q" in duration "1q")"},
      {"3\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "3\xc2\xb5x")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseBool, AcceptsGoForms) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  // "tRUE" shows that only the listed spellings count, and the empty string is an error rather
  // than false.
  for (const char* s : {"", "yes", "tRUE", "x"}) {
    auto got = ParseBool(s);
    ASSERT_FALSE(got.ok()) << s;
    EXPECT_EQ(got.error().Message(), "strconv.ParseBool: parsing \"" + std::string(s) + "\": invalid syntax");
  }
}

// In seconds, so each use is scaled by 1'000'000'000 before it meets a nanosecond count.
constexpr int64_t kGoPlayground = 1257894000;  // 2009-11-10T23:00:00Z

TEST(Time, FormatsUTC) {
  Time t = FromUnixNano(kGoPlayground * 1'000'000'000);
  Time frac = FromUnixNano(kGoPlayground * 1'000'000'000 + 120'000'000);
  // Half a second before the epoch must borrow from both the second and the day, giving 23:59:59.5
  // on the previous day.
  Time before_epoch = FromUnixNano(-500'000'000);
  // The int64_t makes the product 64 bits wide; with two int literals it would overflow.
  Time leap = FromUnixNano(int64_t{1709164800} * 1'000'000'000 + 5);  // 2024-02-29T00:00:00.000000005Z
  EXPECT_EQ(FormatRFC3339(t), "2009-11-10T23:00:00Z");
  EXPECT_EQ(FormatRFC3339(frac), "2009-11-10T23:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2009-11-10T23:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(frac), "2009-11-10T23:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(leap), "2024-02-29T00:00:00.000000005Z");
  EXPECT_EQ(FormatRFC3339NanoFixed(t), "2009-11-10T23:00:00.000000000Z");
  EXPECT_EQ(FormatRFC3339NanoFixed(before_epoch), "1969-12-31T23:59:59.500000000Z");
  EXPECT_EQ(FormatClockNanoFixed(frac), "23:00:00.120000000Z");
  EXPECT_EQ(FormatTimeString(frac), "2009-11-10 23:00:00.12 +0000 UTC");
  EXPECT_EQ(FormatTimeString(FromUnixNano(0)), "1970-01-01 00:00:00 +0000 UTC");
}

// Offsets are subtracted: +01:00 makes the instant 3600 seconds earlier and -07:30 makes it 27000
// later. Fraction digits past the ninth are cut, not rounded. In the last row the seconds count as
// 0, so the time is 23:59:00.5, which is 59.5 seconds before the epoch.
TEST(Time, ParsesRFC3339) {
  const struct {
    const char* text;
    int64_t want_ns;
  } cases[] = {
      {"2009-11-10T23:00:00Z", kGoPlayground * 1'000'000'000},
      {"2009-11-10T23:00:00.5+01:00", (kGoPlayground - 3600) * 1'000'000'000 + 500'000'000},
      {"2009-11-10T23:00:00-07:30", (kGoPlayground + 27000) * 1'000'000'000},
      {"2009-11-10T23:00:00,123456789999Z", kGoPlayground * 1'000'000'000 + 123456789},
      {"2024-02-29T00:00:00.000000005Z", int64_t{1709164800} * 1'000'000'000 + 5},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"1969-12-31T23:59:.5Z", -59'500'000'000},  // Go reads a fraction in place of the seconds
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(UnixNano(*got), c.want_ns) << c.text;
  }
  // Both nanosecond forms must read back equal, since trimming trailing zeros loses nothing.
  Time now = Now();
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339NanoFixed(now)), now);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(now)), now);
}

// The quoted remainder shows how far the parser got. For "202-01-02" the year has already taken
// "202-", and for "+0a:00" the zone has taken its six characters. Day 33 fails at the "T" after
// it, since the day's range is checked only once the whole value is read. The 1677 row parses well
// and is refused only by the range of Time.
TEST(Time, ParseErrorsAsGo) {
  // Only the "cannot parse" messages name the layout; the range and extra-text ones leave it out.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"x", R"(parsing time "x")" + layout + R"(cannot parse "x" as "2006")"},
      {"2024-01-02", R"(parsing time "2024-01-02")" + layout + R"(cannot parse "" as "T")"},
      {"2024-1-02T00:00:00Z", R"(parsing time "2024-1-02T00:00:00Z")" + layout + R"(cannot parse "1-02T00:00:00Z" as "01")"},
      {"2024-01-02T00:00:00", R"(parsing time "2024-01-02T00:00:00")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"202-01-02T00:00:00Z", R"(parsing time "202-01-02T00:00:00Z")" + layout + R"(cannot parse "01-02T00:00:00Z" as "2006")"},
      {"1999-12-3323:59:59Z", R"(parsing time "1999-12-3323:59:59Z")" + layout + R"(cannot parse "23:59:59Z" as "T")"},
      {"2024-01-02T00:00:00+0a:00", R"(parsing time "2024-01-02T00:00:00+0a:00")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-12-32T00:00:00Z", R"(parsing time "2024-12-32T00:00:00Z": day out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-02T25:00:00Z", R"(parsing time "2024-01-02T25:00:00Z": hour out of range)"},
      {"2024-01-02T00:00:00Zjunk", R"(parsing time "2024-01-02T00:00:00Zjunk": extra text: "junk")"},
      {"1677-01-01T00:00:00Z", R"(parsing time "1677-01-01T00:00:00Z": year out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The offset passed in counts only where the value names no zone: midnight at +02:00 is 7200
// seconds before 1136160000, while "+02:00" or "Z" in the value overrides the 3600. A fraction in
// the layout may be absent from the value, and the value may have one that the layout lacks.
TEST(Time, ParsesLayoutsInAZone) {
  constexpr int kPlusTwo = 2 * 3600;
  const struct {
    std::string_view layout, value;
    int zone_offset;
    int64_t want_sec, want_nsec;
  } cases[] = {
      {"2006-01-02", "2006-01-02", kPlusTwo, 1136152800, 0},  // midnight in the given zone
      {"2006-01-02T15", "2006-01-02T15", 0, 1136214000, 0},
      {"2006-01-02T15:04Z07:00", "2006-01-02T15:04+02:00", 3600, 1136207040, 0},  // the value's zone wins
      {"2006-01-02Z07:00", "2006-01-02Z", 3600, 1136160000, 0},
      {"2006-01-02T15:04:05.999999999", "2006-01-02T15:04:05.123", 0, 1136214245, 123'000'000},
      {"2006-01-02T15:04:05.999999999", "2006-01-02T15:04:05", 0, 1136214245, 0},
      {"2006-01-02T15:04:05", "2006-01-02T15:04:05,5", 0, 1136214245, 500'000'000},
      // Years Time cannot hold.
      {"2006-01-02", "0001-01-01", 0, -62135596800, 0},
      {"2006-01-02", "9999-12-31", 0, 253402214400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Result<UnixTime> got = ParseInZone(c.layout, c.value, c.zone_offset);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->sec, c.want_sec);
    EXPECT_EQ(got->nsec, c.want_nsec);
  }
  // Hour 24 is refused as a time of day but allowed in a zone offset, so the zone row needs 25.
  // "15:4" fails because minutes take two digits, where a lone hour digit would pass.
  const struct {
    std::string_view layout, value;
    std::string want;
  } errors[] = {
      {"2006-01-02T15", "2006-01-02T24", R"(parsing time "2006-01-02T24": hour out of range)"},
      {"2006-01-02T15:04", "2006-01-02T15:4",
       R"(parsing time "2006-01-02T15:4" as "2006-01-02T15:04": cannot parse "4" as "04")"},
      {"2006-01-02", "2006-01-02T10", R"(parsing time "2006-01-02T10": extra text: "T10")"},
      {"2006-01-02Z07:00", "2006-01-02+25:00", R"(parsing time "2006-01-02+25:00": time zone offset hour out of range)"},
  };
  for (const auto& e : errors) {
    Result<UnixTime> got = ParseInZone(e.layout, e.value, 0);
    ASSERT_FALSE(got.ok()) << e.value;
    EXPECT_EQ(got.error().Message(), e.want);
  }
}

}  // namespace
}  // namespace norvak::base
