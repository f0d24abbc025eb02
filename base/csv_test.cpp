/*
 * Runs ReadCSVRecord over a table of inputs, comparing either the fields or the exact error text.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

TEST(CSV, ReadRecord) {
  // A non-empty err marks a case that must fail, and want is then not looked at. Columns count
  // bytes from 1: the unclosed quote in a five-byte input is reported at column 6, just past its
  // end.
  struct tc {
    std::string in;
    char sep;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"a,b,,c", ',', {"a", "b", "", "c"}, ""},
      {"a:b\n", ':', {"a", "b"}, ""},
      {"\"x:y\":\"q\"\"q\"", ':', {"x:y", "q\"q"}, ""},
      {"first,line\r\nsecond", ',', {"first", "line"}, ""},
      {"\n\nlate", ',', {"late"}, ""},
      {"trailing,", ',', {"trailing", ""}, ""},
      {" 255, 0", ',', {" 255", " 0"}, ""},
      {"", ',', {}, "EOF"},
      {"a\"b", ',', {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"open", ',', {}, "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
      {"\"a\"b", ',', {}, "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    auto got = ReadCSVRecord(c.in, c.sep);
    if (!c.err.empty()) {
      // ASSERT stops the test here, before error() is called on a successful result.
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace norvak::base
