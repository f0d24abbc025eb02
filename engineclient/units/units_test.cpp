/*
 * Pins the exact output of the size formatter, the size parsers and the ulimit conversions, error
 * texts and JSON included.
 */
#include "engineclient/units/units.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace norvak::engineclient::units {
namespace {

TEST(HumanSize, Formats) {
  struct Case {
    double size;
    std::string want;
  };
  // 1e28 is still 10000 after the eighth division, the last there is a name for, and four
  // significant digits turn that into "1e+04".
  const Case cases[] = {
      {0, "0B"},          {999, "999B"},          {1000, "1kB"},      {1500, "1.5kB"},
      {1234567, "1.235MB"}, {999999, "1000kB"},   {1e28, "1e+04YB"},  {5e6, "5MB"},
      {1e24, "1YB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanSize(c.size), c.want) << c.size;
  EXPECT_EQ(HumanSizeWithPrecision(1234567, 2), "1.2MB");
}

TEST(ParseSize, BothTables) {
  struct Case {
    std::string text;
    bool binary;
    // Compared when err is empty; the error cases leave it at -1.
    int64_t want;
    std::string err;
  };
  // "2P" is 2 * 2^50. "99999999999P" is about 10^26, far above the int64_t limit near 9.2 * 10^18.
  const Case cases[] = {
      {"10GB", false, 10000000000, ""},
      {"512mb", true, 536870912, ""},
      {"1.5 KiB", true, 1536, ""},
      {"1KiB", false, 1000, ""},
      {"1kb", true, 1024, ""},
      {"5 ", false, 5, ""},
      {"32", false, 32, ""},
      {"3b", true, 3, ""},
      {"1.9", false, 1, ""},
      {"2P", true, 2251799813685248, ""},
      {"-1", false, -1, "invalid size: '-1'"},
      {"10kbs", false, -1, "invalid suffix: 'kbs'"},
      {"10kx", false, -1, "invalid suffix: 'kx'"},
      {"10KX", false, -1, "invalid suffix: 'kx'"},
      {"10 bytes", false, -1, "invalid suffix: 'bytes'"},
      {"10bb", false, -1, "invalid suffix: 'bb'"},
      {"10q", false, -1, "invalid suffix: 'q'"},
      {"abc", false, -1, "invalid size: 'abc'"},
      {"", false, -1, "invalid size: ''"},
      {"1.2.3k", false, -1, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"99999999999P", false, -1, "invalid size: '99999999999P'"},
  };
  for (const Case& c : cases) {
    auto got = c.binary ? RAMInBytes(c.text) : FromHumanSize(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(Ulimit, TextRlimitAndJSON) {
  // The members go in as Name, Hard, Soft, so 2048 is the hard limit, though the text puts the
  // soft one first.
  Ulimit u{"nofile", 2048, 1024};
  EXPECT_EQ(u.String(), "nofile=1024:2048");
  auto rl = u.GetRlimit();
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ(*rl, (Rlimit{7, 2048, 1024}));
  EXPECT_EQ(Ulimit{"locks"}.GetRlimit()->Type, 10);
  // "as" has no entry in the table, where the numbers skip from 8 to 10.
  auto bad = Ulimit{"as"}.GetRlimit();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid ulimit name as");

  // Ulimit carries no tags, so its member names are the keys and zeros stay; omitempty leaves a
  // zero Rlimit with no keys.
  EXPECT_EQ(*base::json::Marshal(Ulimit{}), R"({"Name":"","Hard":0,"Soft":0})");
  EXPECT_EQ(*base::json::Marshal(Rlimit{}), "{}");
  EXPECT_EQ(*base::json::Marshal(*rl), R"({"type":7,"hard":2048,"soft":1024})");
}

}  // namespace
}  // namespace norvak::engineclient::units
