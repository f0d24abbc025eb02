/*
 * Checks the decimal readers against a table of texts, each run through both Atoi and ParseInt,
 * and then checks that the limits follow the integer type asked for.
 */
#include "base/atoi.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

// What Go's strconv answers for each text, value or error.
TEST(Atoi, ReadsAsGoDoesWithItsErrorTexts) {
  // A null err marks a text that must parse to want; otherwise want is unused and err is the exact
  // message expected.
  struct Case {
    const char* text;
    int64_t want;
    const char* err;  // Atoi's; ParseInt's names itself instead
  } cases[] = {
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"+", 0, "strconv.Atoi: parsing \"+\": invalid syntax"},
      {"+-5", 0, "strconv.Atoi: parsing \"+-5\": invalid syntax"},
      {" 5", 0, "strconv.Atoi: parsing \" 5\": invalid syntax"},
      {"5x", 0, "strconv.Atoi: parsing \"5x\": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
  };
  // Both calls read into int64_t, ParseInt by its default, so one expected value serves them both.
  for (const auto& c : cases) {
    auto atoi = Atoi<int64_t>(c.text);
    auto parsed = ParseInt(c.text);
    // The ASSERTs come before the dereferences, so a result without a value is never read.
    if (c.err == nullptr) {
      ASSERT_TRUE(atoi.ok()) << c.text << ": " << atoi.error().Message();
      EXPECT_EQ(*atoi, c.want) << c.text;
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(*parsed, c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(atoi.ok()) << c.text;
    EXPECT_EQ(atoi.error().Message(), c.err);
    // The two messages differ only in the function name at the front, so ParseInt's is made by
    // swapping that prefix.
    std::string want = c.err;
    want.replace(0, std::string("strconv.Atoi").size(), "strconv.ParseInt");
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), want);
  }
  // The range is the type's.
  EXPECT_EQ(Atoi<int32_t>("2147483648").error().Message(), "strconv.Atoi: parsing \"2147483648\": value out of range");
  // For an unsigned type from_chars does not accept a minus sign, so this is a syntax error, not a
  // range error.
  EXPECT_EQ(Atoi<uint64_t>("-1").error().Message(), "strconv.Atoi: parsing \"-1\": invalid syntax");
}

}  // namespace
}  // namespace norvak::base
