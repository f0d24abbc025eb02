/*
 * Table-driven and single-case checks that pin the string helpers to Go's results, including error
 * texts and offsets. Expected values are written out as literals, so most tests don't depend on a
 * second helper being right. Malformed UTF-8 gets special attention: truncated, overlong and
 * surrogate sequences go through quoting, decoding and validation.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

using Strings = std::vector<std::string>;

TEST(Quote, MatchesStrconv) {
  const struct {
    // A std::string and not a char pointer, so the case with an embedded NUL keeps its full length
    // of three.
    std::string in;
    const char* quote;
    const char* ascii;
  } cases[] = {
      {"hi", R"("hi")", R"("hi")"},
      {"\a\b\f\n\r\t\v\"\\", R"("\a\b\f\n\r\t\v\"\\")", R"("\a\b\f\n\r\t\v\"\\")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"日本\u00e9", "\"日本\u00e9\"", R"("\u65e5\u672c\u00e9")"},
      {"\u00a0\u2028\ufeff", R"("\u00a0\u2028\ufeff")", R"("\u00a0\u2028\ufeff")"},
      {"\U0001F600\U000E0001", "\"\U0001F600\\U000e0001\"", R"("\U0001f600\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii);
  }
  // The single quote is the delimiter here, so it is escaped; Quote would leave it alone.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  // The surrogate is replaced before quoting, so the character itself appears and not an escape.
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
  EXPECT_TRUE(CanBackquote("a b\tc"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  // The raw byte 0xff is refused because it decodes as kRuneError with size 1.
  EXPECT_FALSE(CanBackquote("\xff"));
}

TEST(UTF8, DecodesLikeGo) {
  EXPECT_EQ(DecodeRune("€x").rune, U'€');
  EXPECT_EQ(DecodeRune("€x").size, 3u);
  // 0xC0 is never a valid lead, so only that byte is consumed and 0x80 is decoded separately.
  EXPECT_EQ(DecodeRune("\xc0\x80").size, 1u);  // overlong
  // The bits would give 0x110000, one past kMaxRune.
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").rune, kRuneError);  // beyond U+10FFFF
  // One ASCII letter, one three-byte rune and one invalid byte each count once.
  EXPECT_EQ(RuneCount("a日\xff"), 3u);
  EXPECT_TRUE(ValidUTF8("日本"));
  // The lead announces three bytes and the text ends after two.
  EXPECT_FALSE(ValidUTF8("a\xe6\x97"));
  EXPECT_TRUE(IsPrint(U'é'));
  // The no-break space is white space but not printable; the ASCII space is the one exception.
  EXPECT_FALSE(IsPrint(0x00A0));
  EXPECT_FALSE(IsPrint(0x0378));  // unassigned
}

// ASCII is passed in words of eight bytes: a bad sequence is found wherever it stands in a long
// text, also where it starts in one word and ends in the next.
TEST(UTF8, ValidWhereverTheSequenceStands) {
  const struct {
    std::string_view piece;
    bool valid;
  } cases[] = {
      {"\xe6\x97\xa5", true}, {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true},
      {"\xe6\x97", false},     {"\xff", false},     {"\xc0\x80", false},
      {"\xed\xa0\x80", false},  // a surrogate
      {"\x80", false},
  };
  for (const auto& c : cases) {
    // Up to 17 leading letters puts the piece at every position of the first two words and just
    // beyond them.
    for (size_t at = 0; at <= 17; ++at) {
      std::string text(at, 'a');
      // Nine letters after the piece leave a full word of ASCII to pass once the sequence has been
      // handled.
      text.append(c.piece).append(9, 'b');
      EXPECT_EQ(ValidUTF8(text), c.valid) << at << " " << Quote(c.piece);
      // At the very end too, where no word of eight bytes is left.
      EXPECT_EQ(ValidUTF8(std::string(at, 'a').append(c.piece)), c.valid) << at;
    }
  }
}

TEST(Strings, SplitAndJoin) {
  EXPECT_EQ(Split("a,b,c", ","), (Strings{"a", "b", "c"}));
  // Empty text with a separator still yields one part, unlike Fields, which yields none for blank
  // text.
  EXPECT_EQ(Split("", ","), (Strings{""}));
  EXPECT_EQ(Split("a,", ","), (Strings{"a", ""}));
  EXPECT_EQ(Split("日x", ""), (Strings{"日", "x"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (Strings{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 0), (Strings{}));
  // The limit also applies when splitting into runes: the last part takes the rest.
  EXPECT_EQ(SplitN("abc", "", 2), (Strings{"a", "bc"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(Fields("  a \t b\u00a0c\n"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Fields(" "), (Strings{}));
}

TEST(Strings, TrimCaseReplace) {
  EXPECT_EQ(TrimSpace(" \t\u2003x y\r\n"), "x y");
  EXPECT_EQ(Trim("xxhixyx", "xy"), "hi");
  EXPECT_EQ(TrimLeft("¡¡hi", "¡"), "hi");
  EXPECT_EQ(TrimRight("hi日日", "日"), "hi");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("x.json", ".json"), "x");
  EXPECT_EQ(ToLower("HeLLo ÉTÉ Σ"), "hello été σ");
  EXPECT_EQ(ToUpper("straße ǆ"), "STRAßE Ǆ");  // ß has no one-rune upper case
  // The literal is broken in two because a hex escape would otherwise take in the B as another
  // digit.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\uFFFDb");
  EXPECT_TRUE(EqualFold("Go", "GO"));
  EXPECT_TRUE(EqualFold("été", "ÉTÉ"));
  // One byte against three: equality under folding doesn't need equal lengths.
  EXPECT_TRUE(EqualFold("k", "\u212a"));  // Kelvin sign
  // All shared runes match, so only the leftover "o" makes the result false.
  EXPECT_FALSE(EqualFold("go", "goo"));
  EXPECT_EQ(ReplaceAll("oink oink", "k", "ky"), "oinky oinky");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_TRUE(Contains("seafood", "foo"));
  EXPECT_TRUE(HasPrefix("seafood", "sea"));
  EXPECT_TRUE(HasSuffix("seafood", "food"));
}

TEST(Encodings, Base64HexMD5) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // These bytes reach values 62 and 63 or pad the output, where the two alphabets and the
  // remainder branch matter.
  EXPECT_EQ(Base64Encode("\xff\xfe"), "//4=");
  EXPECT_EQ(Base64URLEncode("\xff\xfe\xfb"), "__77");
  EXPECT_EQ(Base64URLEncode("\xff\xfe"), "__4=");
  // Newlines between groups are skipped, and the padded last group adds a single byte.
  EXPECT_EQ(*Base64Decode("YWJj\r\nZA=="), "abcd");
  EXPECT_EQ(*Base64Decode("//4="), "\xff\xfe");
  // Offsets depend on the kind of failure: an incomplete group reports where it began, so "YQ"
  // gives 0, while "YQ=" gives 3, the end of the input where the second '=' was expected.
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"Y", "illegal base64 data at input byte 0"},
      {"YQ", "illegal base64 data at input byte 0"},
      {"YQ=", "illegal base64 data at input byte 3"},
      {"!!!!", "illegal base64 data at input byte 0"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},
      {"YWJj=", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    auto got = Base64Decode(c.in);
    // ASSERT leaves the test on failure, so error() is not called on a successful result.
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
  // The first byte checks that a leading zero digit is kept.
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace norvak::base
