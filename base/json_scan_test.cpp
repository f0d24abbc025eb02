// The SIMD validator in front of the scanner must never change Go's verdict, error text or offset.
#include <gtest/gtest.h>

#include <string>

#include "base/json_any.h"
#include "base/json_scan.h"

namespace norvak::base::json::detail {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCheckValid, AgreesWithTheScanner) {
  const std::string cases[] = {
      // valid for both
      R"({"a":[1,-0.5e+3,true,false,null,"x\u00e9\n"],"b":{}})", "  7 ", R"("")", "[]", Nested(900),
      // Go takes what the SIMD validator refuses
      "\"\xff\xfe\"", R"("\ud800")", R"("\udc00\ud800x")", "123456789012345678901234567890", "1e400", "-1e-400",
      Nested(5000), "\"\xed\xa0\x80\"",
      // both refuse
      "", " ", "[1,]", R"({"a":1,})", "01", "1.", ".5", "+1", "-", "\"a\tb\"", "\"a\nb\"", R"("\x")",
      R"("\u12g4")", "[1 2]", "{1:2}", "nul", "truex", "[1]]", "\"abc", "1 2", "\x00", "[\"a\"\x01]", Nested(10001),
      "\xef\xbb\xbf{}", "{\"a\" 1}", "[\v1]",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in.size() > 60 ? in.substr(0, 60) + "..." : in);
    Error fast = CheckValid(in);
    Error slow = ScanValid(in);
    ASSERT_EQ(fast.ok(), slow.ok()) << (fast.ok() ? slow.Message() : fast.Message());
    if (slow.ok()) continue;
    EXPECT_EQ(fast.Message(), slow.Message());
    const SyntaxError* a = As<SyntaxError>(fast);
    const SyntaxError* b = As<SyntaxError>(slow);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Offset, b->Offset);
  }
}

// Input the SIMD validator refuses still decodes as Go decodes it.
TEST(JsonCheckValid, GoOnlyInputDecodes) {
  Any v;
  ASSERT_FALSE(Unmarshal("[\"\xff\",\"\\ud800\",123456789012345678901234567890]", v));
  EXPECT_EQ(v[0], "\xef\xbf\xbd");
  EXPECT_EQ(v[1], "\xef\xbf\xbd");
  EXPECT_DOUBLE_EQ(v[2].get<double>(), 1.2345678901234568e29);
}

// A document past the size the thread keeps a parser for is checked all the same.
TEST(JsonCheckValid, LargeDocuments) {
  std::string big = "[" + std::string(5 << 20, ' ') + "1]";
  EXPECT_FALSE(CheckValid(big));
  big[big.size() - 2] = 'x';
  Error err = CheckValid(big);
  const SyntaxError* syntax = As<SyntaxError>(err);
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax->Offset, static_cast<int64_t>(big.size() - 1));
}

}  // namespace
}  // namespace norvak::base::json::detail
