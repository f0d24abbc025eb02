#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fmttest {

struct Point {
  int64_t X = 0;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Point, (), (X, Name))

struct Labeled : Point {
  bool On = false;
};
BOOST_DESCRIBE_STRUCT(Labeled, (Point), (On))

struct Named {
  std::string String() const { return "named"; }
};

struct Holder {
  Named N;
  norvak::base::Error Err;
  std::optional<int> Opt;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (N, Err, Opt))

enum class Level { Debug = 5 };

struct Celsius {
  double v;
};

struct Refuser {};

}  // namespace fmttest

template <>
struct norvak::base::Formatter<fmttest::Refuser> {
  static void Format(Printer& p, const fmttest::Refuser&, char32_t verb) { p.BadVerb(verb); }
};

template <>
struct norvak::base::Formatter<fmttest::Celsius> {
  static void Format(Printer& p, const fmttest::Celsius& c, char32_t verb) {
    if (verb != 'v') return p.BadVerb(verb);
    p.Pad(Sprintf("%.1f°C", c.v));
  }
};

namespace norvak::base {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Sprintf, Integers) {
  Check({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Sprintf("%+d % d %+05d %05d", 42, 42, 42, -42), "+42  42 +0042 -0042"},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Sprintf("%o %#o %O %b %#b", 8, 8, 8, 5, 5), "10 010 0o10 101 0b101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%.3d|%.0d|%5.0d|%08.3d", 7, 0, 0, 7), "007||     |     007"},
      {Sprintf("%-010d|", 42), "42        |"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%c%c", 65, 0x4E16), "A世"},
      {Sprintf("%c", 0x110000), "\xEF\xBF\xBD"},
      {Sprintf("%q %+q", 0x4E16, 0x4E16), "'世' '\\u4e16'"},
      {Sprintf("%U %#U %U", 0x4E16, 0x4E16, 1), "U+4E16 U+4E16 '世' U+0001"},
      {Sprintf("%v %#v %#v", uint8_t{7}, uint8_t{7}, 7), "7 0x7 7"},
      {Sprintf("%v %d", fmttest::Level::Debug, fmttest::Level::Debug), "5 5"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%d", true), "%!d(bool=true)"},
  });
}

TEST(Sprintf, Strings) {
  Check({
      {Sprintf("%s|%5s|%-5s|%.1s", "hi", "hi", "hi", "hi"), "hi|   hi|hi   |h"},
      {Sprintf("%.2s|%5s|%05s", "日本語", "日本", "ab"), "日本|   日本|000ab"},
      {Sprintf("%10.4v|", std::string("hello")), "      hell|"},
      {Sprintf("%q", "hi\n\"x\"\\"), "\"hi\\n\\\"x\\\"\\\\\""},
      {Sprintf("%#q %#q", "hi", "a`b"), "`hi` \"a`b\""},
      {Sprintf("%+q", "日本"), "\"\\u65e5\\u672c\""},
      {Sprintf("%q", "\a\b\f\r\t\v\x7f\xff"), "\"\\a\\b\\f\\r\\t\\v\\x7f\\xff\""},
      {Sprintf("%q", "\u00a0\u200b\U0001F600é"), "\"\\u00a0\\u200b\U0001F600é\""},
      {Sprintf("%x|% x|%#x|%# X|%X", "hi", "hi", "hi", "hi", "hi"), "6869|68 69|0x6869|0X68 0X69|6869"},
      {Sprintf("%#v", std::string_view("a\"b")), "\"a\\\"b\""},
      {Sprintf("%d", "hi"), "%!d(string=hi)"},
      {Sprintf("%5d", "hi"), "%!d(string=   hi)"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {Sprintf("%v %v %v %v", 1.0, 1.5, 1e6, 123456.0), "1 1.5 1e+06 123456"},
      {Sprintf("%v %v %v %v", 1234567.0, 0.0001, 0.00001, 1e20), "1.234567e+06 0.0001 1e-05 1e+20"},
      {Sprintf("%v %v %v", 0.1 + 0.2, 2.0 / 3, -0.0), "0.30000000000000004 0.6666666666666666 -0"},
      {Sprintf("%v %v", 0.1f, 16777216.0f), "0.1 1.6777216e+07"},
      {Sprintf("%f %.2f %e %E", 3.14159, 3.14159, 1234.5678, 1234.5678),
       "3.141590 3.14 1.234568e+03 1.234568E+03"},
      {Sprintf("%g %.3g %G %.3e", 1e21, 1234.0, 1e-7, 0.0), "1e+21 1.23e+03 1E-07 0.000e+00"},
      {Sprintf("%.3g %.10g %.0g", 1.5, 100000.0, 2.5), "1.5 100000 2"},
      {Sprintf("%8.3f|%-8.3f|%08.3f", 3.14159, 3.14159, -3.14159), "   3.142|3.142   |-003.142"},
      {Sprintf("%+.2f|% .2f|%.0f|%.f", 1.0, 1.0, 2.5, 3.7), "+1.00| 1.00|2|4"},
      {Sprintf("%v %v %v %+v %+f", inf, -inf, std::nan(""), std::nan(""), std::nan("")), "+Inf -Inf NaN NaN +NaN"},
      {Sprintf("%05v|%-6v|", inf, -inf), " +Inf|-Inf  |"},
      {Sprintf("%#g %#.3g %#.0f %#v", 1.0, 1.0, 3.0, 1.0), "1.00000 1.00 3. 1"},
      {Sprintf("%F", 2.5), "2.500000"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

TEST(Sprintf, ArgumentErrorsAndIndexes) {
  Check({
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("x", 3), "x%!(EXTRA int=3)"},
      {Sprintf("", "a", 1), "%!(EXTRA string=a, int=1)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]x", 10), "10 a"},
      {Sprintf("%d %d %[1]d %d", 1, 2), "1 2 1 2"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|%*d", 5, 42, 5, 42, -5, 42), "   42|42   |42   "},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", -1, 42), "%!(BADPREC)42"},
  });
}

TEST(Sprintf, ContainersAndPointers) {
  std::vector<std::string> words = {"a", "b"};
  std::map<std::string, int> m = {{"b", 2}, {"a", 1}};
  std::unordered_map<int, std::string> um = {{3, "c"}, {1, "a"}, {2, "b"}};
  std::vector<uint8_t> bytes = {'h', 'i'};
  auto p = std::make_shared<fmttest::Point>(fmttest::Point{1, "bob"});
  std::shared_ptr<fmttest::Point> nil_point;
  int* nil_int = nullptr;
  Check({
      {Sprintf("%v %v", std::vector<int>{1, 2, 3}, std::vector<int>{}), "[1 2 3] []"},
      {Sprintf("%3v", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%v %q %x", words, words, words), "[a b] [\"a\" \"b\"] [61 62]"},
      {Sprintf("%#v", words), "[]string{\"a\", \"b\"}"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%#v", m), "map[string]int{\"a\":1, \"b\":2}"},
      {Sprintf("%v", um), "map[1:a 2:b 3:c]"},
      {Sprintf("%v %s %x", bytes, bytes, bytes), "[104 105] hi 6869"},
      {Sprintf("%#v|%#v|%#v", std::vector<uint8_t>{1, 0xab}, std::vector<uint8_t>{}, std::optional<std::vector<uint8_t>>()),
       "[]byte{0x1, 0xab}|[]byte{}|[]byte(nil)"},
      {Sprintf("%v|%d|%s|%x", std::optional<std::vector<uint8_t>>(), std::vector<char>{'\xff'}, std::optional<std::vector<uint8_t>>(),
               std::optional<std::vector<uint8_t>>(bytes)),
       "[]|[255]||6869"},
      {Sprintf("%#v|%#v", std::vector<char>{'\xff'}, std::vector<std::byte>{std::byte{2}}), "[]byte{0xff}|[]byte{0x2}"},
      // Nested byte slices carry their reflected type name, as in Go.
      {Sprintf("%#v", std::vector<std::vector<uint8_t>>{{1}, {}}), "[][]uint8{[]uint8{0x1}, []uint8{}}"},
      {Sprintf("%#v", std::make_shared<std::vector<uint8_t>>(bytes)), "&[]uint8{0x68, 0x69}"},
      {Sprintf("%o %T", bytes, bytes), "[150 151] []uint8"},
      {Sprintf("%v %v", std::optional<int>(3), std::optional<int>()), "3 <nil>"},
      {Sprintf("%v %+v", p, p), "&{1 bob} &{X:1 Name:bob}"},
      {Sprintf("%#v", p), "&fmttest.Point{X:1, Name:\"bob\"}"},
      {Sprintf("%v|%s", nil_point, nil_point), "<nil>|%!s(*fmttest.Point=<nil>)"},
      {Sprintf("%p %#v", nil_int, nil_int), "0x0 (*int)(nil)"},
      {Sprintf("%v", std::pair<int, std::string>(1, "a")), "{1 a}"},
      {Sprintf("%p", 3), "%!p(int=3)"},
  });
  EXPECT_EQ(Sprintf("%p", p.get()).substr(0, 2), "0x");
  // Below the top level a pointer prints as its address, as in Go.
  EXPECT_EQ(Sprintf("%v", std::vector<std::shared_ptr<fmttest::Point>>{p}).substr(0, 3), "[0x");
}

TEST(Sprintf, Records) {
  fmttest::Point pt{1, "bob"};
  fmttest::Labeled l;
  l.X = 2;
  l.Name = "x y";
  l.On = true;
  fmttest::Holder h;
  h.Opt = 4;
  Check({
      {Sprintf("%v|%+v", pt, pt), "{1 bob}|{X:1 Name:bob}"},
      {Sprintf("%#v", pt), "fmttest.Point{X:1, Name:\"bob\"}"},
      {Sprintf("%v|%+v", l, l), "{{2 x y} true}|{Point:{X:2 Name:x y} On:true}"},
      {Sprintf("%#v", l), "fmttest.Labeled{Point:fmttest.Point{X:2, Name:\"x y\"}, On:true}"},
      {Sprintf("%v|%+v", h, h), "{named <nil> 4}|{N:named Err:<nil> Opt:4}"},
      {Sprintf("%T %T %T %T", pt, &pt, std::vector<std::string>{}, std::map<std::string, int64_t>{}),
       "fmttest.Point *fmttest.Point []string map[string]int64"},
      {Sprintf("%T %T %T %T %T", 1, int64_t{1}, "s", 1.5, true), "int int64 string float64 bool"},
  });
}

TEST(Sprintf, ErrorsStringersDurationsTimes) {
  Error boom = Error::New("boom");
  Error nil_err;
  Check({
      {Sprintf("%v %s %q %w", boom, boom, boom, boom), "boom boom \"boom\" boom"},
      {Sprintf("%v|%s", nil_err, nil_err), "<nil>|%!s(<nil>)"},
      {Sprintf("%10v|", boom), "      boom|"},
      {Sprintf("%T", nil_err), "<nil>"},
      {Sprintf("%v %s %d", fmttest::Named{}, fmttest::Named{}, fmttest::Named{}), "named named %!d(fmttest.Named=named)"},
      {Sprintf("%v %d %s", std::chrono::milliseconds(1500), Duration(std::chrono::seconds(1)),
               std::chrono::minutes(90)),
       "1.5s 1000000000 1h30m0s"},
      {Sprintf("%v", FromUnixNano(1257894000000000000)), "2009-11-10 23:00:00 +0000 UTC"},
      {Sprintf("%v", FromUnixNano(1257894000123456780)), "2009-11-10 23:00:00.12345678 +0000 UTC"},
      {Sprintf("%v %6v|", fmttest::Celsius{21.5}, fmttest::Celsius{1}), "21.5°C  1.0°C|"},
      {Sprintf("%d", fmttest::Celsius{1}), "%!d(fmttest.Celsius=1.0°C)"},
      {Sprintf("%v", fmttest::Refuser{}), "%!v(fmttest.Refuser=%!v(?))"},
  });
  EXPECT_EQ(Sprintf("%d", boom).substr(0, 5), "%!d(*");
  std::shared_ptr<fmttest::Named> nil_stringer;
  std::shared_ptr<PathError> nil_error;
  EXPECT_EQ(Sprintf("%v|%s|%v", nil_stringer, nil_error, std::make_shared<fmttest::Named>()), "<nil>|<nil>|named");
}

TEST(Sprint, SpacesBetweenNonStrings) {
  Check({
      {Sprint("a", 1, 2, "b"), "a1 2b"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", "b"), "ab"},
      {Sprint(Error::New("x"), Error()), "x <nil>"},
      {Sprintln("a", 1, "b"), "a 1 b\n"},
      {Sprintln(), "\n"},
  });
}

// A lone text takes a short way past the printer; beside an empty text it goes through the
// printer, which must print it the same.
TEST(Sprint, ALoneTextPrintsAsThePrinterPrintsIt) {
  const std::string text = "a string";
  const std::string_view view("a view\0with a NUL", 17);
  const char* pointer = "a pointer";
  const char* null = nullptr;
  char buffer[16] = "a buffer";
  const std::string none;
  Check({
      {Sprint(text), Sprint(text, none)},
      {Sprint(view), Sprint(view, none)},
      {Sprint(pointer), Sprint(pointer, none)},
      {Sprint(null), Sprint(null, none)},
      {Sprint(buffer), Sprint(buffer, none)},
      {Sprint("a literal"), Sprint("a literal", none)},
  });
}

TEST(Errorf, RecordsWrappedCauses) {
  Error plain = Errorf("code %d", 7);
  EXPECT_EQ(plain.Message(), "code 7");
  EXPECT_FALSE(plain.Unwrap());

  Error one = Errorf("open %s: %w", "f", ErrNotExist);
  EXPECT_EQ(one.Message(), "open f: file does not exist");
  EXPECT_EQ(one.Unwrap(), ErrNotExist);
  EXPECT_TRUE(Is(one, ErrNotExist));

  Error two = Errorf("%w; %w", ErrEOF, ErrClosed);
  EXPECT_EQ(two.Message(), "EOF; use of closed network connection");
  EXPECT_EQ(two.UnwrapMulti().size(), 2u);
  EXPECT_TRUE(Is(two, ErrEOF));
  EXPECT_TRUE(Is(two, ErrClosed));

  auto typed = std::make_shared<PathError>("open", "/x", Errno(2));
  Error via_ptr = Errorf("wrapped: %w", typed);
  EXPECT_EQ(via_ptr.Message(), "wrapped: open /x: no such file or directory");
  EXPECT_NE(As<PathError>(via_ptr), nullptr);

  EXPECT_EQ(Errorf("%w", 3).Message(), "%!w(int=3)");
  Error nil_cause = Errorf("x: %w", Error());
  EXPECT_EQ(nil_cause.Message(), "x: %!w(<nil>)");
  EXPECT_FALSE(nil_cause.Unwrap());
}

}  // namespace
}  // namespace norvak::base
