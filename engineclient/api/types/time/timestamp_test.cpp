/*
 * Checks the conversion of user-given times and the splitting of timestamps, mostly through tables
 * of input and expected output. Reference times are fixed numbers, and the tables pass an explicit
 * zone offset, so their results don't depend on the clock or the zone of the machine. One test
 * leaves the offset out and sets the TZ variable instead. Error texts are compared in full, so a
 * change of wording in the parsers shows up here.
 */
#include "engineclient/api/types/time/timestamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env_testing.h"

namespace norvak::engineclient::api::types::time {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

TEST(GetTimestampTest, ConvertsEveryAcceptedForm) {
  // The extra half second makes the rounding visible: 300ms back from 1000000.5 is 1000000.2,
  // which must come out as 1000000.
  const base::Time reference = base::FromUnixNano(1'000'000 * kSecond + 500'000'000);
  constexpr int kPlusTwo = 2 * 3600;
  struct Case {
    std::string value;
    int zone_offset;
    std::string want;
  };
  // Plain dates move with the zone offset: midnight at +2 hours is 1136160000 - 7200 = 1136152800.
  // Values that carry a zone ignore it: 15:04:05-07:00 is 1136214245 + 25200 = 1136239445. A tenth
  // fraction digit is cut off, not rounded, and raw timestamps come back as they were.
  const std::vector<Case> cases = {
      {"10m", 0, "999400"},
      {"1.5h", 0, "994600"},
      {"2h45m", 0, "990100"},
      {"-10m", 0, "1000600"},  // a negative duration lies in the future
      {"300ms", 0, "1000000"},
      {"0", 0, "0"},
      {"1136073600", 0, "1136073600"},
      {"1136073600.000000001", 0, "1136073600.000000001"},
      {"2006-01-02", 0, "1136160000.000000000"},
      {"2006-01-02", kPlusTwo, "1136152800.000000000"},  // midnight in the reference's zone
      {"2006-01-02T15", 0, "1136214000.000000000"},
      {"2006-01-02T15:04", 0, "1136214240.000000000"},
      {"2006-01-02T15:04:05", 0, "1136214245.000000000"},
      {"2006-01-02T15:04:05", kPlusTwo, "1136207045.000000000"},
      {"2006-01-02T15:04:05.123", 0, "1136214245.123000000"},
      {"2006-01-02T15:04:05.1234567891", 0, "1136214245.123456789"},
      {"2006-01-02T15:04:05Z", kPlusTwo, "1136214245.000000000"},
      {"2006-01-02T15:04:05.5Z", kPlusTwo, "1136214245.500000000"},
      {"2006-01-02T15:04:05+02:00", 0, "1136207045.000000000"},
      {"2006-01-02T15:04+02:00", 0, "1136207040.000000000"},
      {"2006-01-02T15+02:00", 0, "1136206800.000000000"},
      {"2006-01-02T15:04:05-07:00", 0, "1136239445.000000000"},  // three "-": carries its zone
      {"2006-01-02T15:04:05.000000001-07:00", kPlusTwo, "1136239445.000000001"},
      {"2006-01-02Z", kPlusTwo, "1136160000.000000000"},
      {"2006-01-02+01:00", 0, "1136156400.000000000"},
      {"1960-01-01", 0, "-315619200.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    base::Result<std::string> got = GetTimestamp(c.value, reference, c.zone_offset);
    // ASSERT ends the test here, so a failed result is not dereferenced below; the rows after it
    // don't run.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GetTimestampTest, ReportsWhatIsWrong) {
  const base::Time reference = base::FromUnixNano(1'000'000 * kSecond);
  // Rows without a "-" end in the general message, which quotes and escapes the input. Rows with
  // one keep the date parser's error. In "2006-01-02T15:04:05zz" the "z" selects the layout with a
  // zone, so the complaint is about the zone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yesterday", R"(failed to parse value as time or duration: "yesterday")"},
      {"12.ab", R"(failed to parse value as time or duration: "12.ab")"},
      {"say \"hi\"", R"(failed to parse value as time or duration: "say \"hi\"")"},
      {"2006-13-02", R"(parsing time "2006-13-02": month out of range)"},
      {"2006-02-30", R"(parsing time "2006-02-30": day out of range)"},
      {"2006-01-02T25:00", R"(parsing time "2006-01-02T25:00": hour out of range)"},
      {"2006-01-02T15:04:05zz", R"(parsing time "2006-01-02T15:04:05zz" as "2006-01-02T15:04:05Z07:00": cannot parse "zz" as "Z07:00")"},
      {"2006-1-02", R"(parsing time "2006-1-02" as "2006-01-02": cannot parse "1-02" as "01")"},
      {"2006-01-02x", R"(parsing time "2006-01-02x": extra text: "x")"},
      {"06-01-02", R"(parsing time "06-01-02" as "2006-01-02": cannot parse "1-02" as "2006")"},
      {"-5", R"(parsing time "-5" as "2006-01-02": cannot parse "-5" as "2006")"},  // a "-" means a date
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    base::Result<std::string> got = GetTimestamp(value, reference, 0);
    // On an unexpected success the message shows the value that was returned.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Midnight three hours west of UTC is 03:00 UTC, so the expected value is 1136160000 + 10800 =
// 1136170800.
TEST(GetTimestampTest, DefaultsToTheMachineZone) {
  const base::Time reference = base::FromUnixNano(1'000'000 * kSecond);
  // Declared outside the block so that the comparison can wait until the environment's scope has
  // ended.
  std::string got;
  {
    platform::testing::ScopedEnv env;
    env.Set("TZ", "UTC+03");  // POSIX: three hours west of UTC
    // POSIX doesn't require localtime_r to read TZ again, so the change must be applied by hand.
    tzset();
    base::Result<std::string> r = GetTimestamp("2006-01-02", reference);
    // Keeping the error text in place of a result makes a failure show its cause in the
    // comparison.
    got = r.ok() ? *r : r.error().Message();
  }
  // Runs after env has gone out of scope, so that the C library takes up the TZ in force outside
  // the block.
  tzset();
  EXPECT_EQ(got, "1136170800.000000000");
}

TEST(ParseTimestampTest, SplitsSecondsAndNanos) {
  struct Case {
    std::string value;
    int64_t seconds, nanos;
    // Empty means that the parse must succeed; otherwise it is the exact error text, and the two
    // numbers are not compared.
    std::string error;
  };
  // The fraction's length sets its scale: ".5" is 5 * 10^8, while ".000000001" has nine digits and
  // stays 1. The last two rows stand just above the int64_t maximum and exactly at its minimum.
  const std::vector<Case> cases = {
      {"1136073600", 1136073600, 0, ""},
      {"1136073600.5", 1136073600, 500'000'000, ""},
      {"12.000000001", 12, 1, ""},
      {"-3.25", -3, 250'000'000, ""},
      {"", 0, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"12.", 0, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"1x", 0, 0, R"(strconv.ParseInt: parsing "1x": invalid syntax)"},
      {"9223372036854775808", 0, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775808", INT64_MIN, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    base::Result<Timestamp> got = ParseTimestamp(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      // A failed result holds no timestamp to compare.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->seconds, c.seconds);
    EXPECT_EQ(got->nanos, c.nanos);
  }
}

}  // namespace
}  // namespace norvak::engineclient::api::types::time
