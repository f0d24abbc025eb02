// Encoding: expected texts are what Go's encoding/json writes for the same values.
#include "base/json_any.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/json_scan.h"

namespace norvak::base::json {
namespace {

// Folds success and failure into one string, so a table can list either the JSON text or the
// expected error after "ERROR: " and compare both the same way.
template <typename T>
std::string M(const T& v) {
  Result<std::string> r = Marshal(v);
  return r.ok() ? *r : "ERROR: " + r.error().Message();
}

TEST(JsonEncode, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\x7f", "\"\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"é€😀", "\"é€😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(M(c.in), c.want) << c.in;
  // A view and a C string must take the same escaping path as std::string; the cast makes the
  // pointer overload the one tested, not the array type of the literal.
  EXPECT_EQ(M(std::string_view("<")), R"("\u003c")");
  EXPECT_EQ(M(static_cast<const char*>("lit")), R"("lit")");
  // The canonical form does not escape HTML but keeps JavaScript line separators safe.
  EXPECT_EQ(*CanonicalMarshal(std::string("<&>\u2028")), R"("<&>\u2028")");
}

// Go's encodeState.string written out one rune at a time, as plainly as it reads: the escaper
// that skips runs of passing bytes must write exactly this.
std::string escapedOneRuneAtATime(std::string_view src, bool escapeHTML) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Bytes are read as unsigned because DecodeRune takes them so, and because values from 0x80 up
  // would be negative where char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  for (size_t i = 0; i < src.size();) {
    uint32_t r;
    size_t size = detail::DecodeRune(s + i, src.size() - i, r);
    const bool html = r == '<' || r == '>' || r == '&';
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r < 0x20 || (escapeHTML && html)) {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xf];
    } else if (r == 0xfffd && size == 1) {
      // The size tells a bad byte from a real U+FFFD in the input: DecodeRune gives both the same
      // rune, but a bad byte has length 1 and the encoded character ef bf bd has length 3. The
      // real one falls through to the last branch and is copied unchanged.
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Not tied to escapeHTML: the two line separators are escaped in both modes.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(src.substr(i, size));
    }
    i += size;
  }
  return out + "\"";
}

TEST(JsonEncode, StringEscaperWritesWhatOneRuneAtATimeWrites) {
  std::vector<std::string> inputs = {
      "",
      "plain ascii with spaces and /slashes/",
      std::string("\x00\x01\x07\x1e\x1f\x20\x7f", 7),
      "\"quoted\" and \\back\\slashed\\",
      "<tag attr=\"v\">&amp;</tag>",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",  // valid, U+FFFD itself included
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7\xe2\x80\xaa",       // the separators and their neighbours
      "\xff\xfe\x80\xbf",                                       // bytes that start nothing
      "\xc3", "a\xe2\x82", "\xf0\x9f\x98",                      // cut at the end
      "\xc3(", "\xe2(\xa1", "\xf0\x9f(\x80",                    // cut in the middle
      "\xc0\xaf\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",   // overlong
      "\xed\xa0\x80\xed\xbf\xbf",                               // surrogates
      "\xf4\x90\x80\x80\xf5\x80\x80\x80",                       // past U+10FFFF
  };
  // Puts each of the 256 byte values between two letters. A UTF-8 lead byte is then followed by
  // 'z', which cannot continue it, so the escaper must replace that one byte and still pass the
  // 'z' through.
  for (int b = 0; b < 256; b++) inputs.push_back("a" + std::string(1, static_cast<char>(b)) + "z");
  // Many short strings over an alphabet rich in the bytes that matter.
  const std::string alphabet = std::string("az09 \"\\/<>&\n\t\x01\x1f\x7f") + "\x80\xbf\xc2\xc3\xe2\xed\xef\xf0\xf4\xff";
  // The fixed seed, with plain % instead of a library distribution, yields the same strings on
  // each platform, because the standard fixes the output of mt19937. A failure can therefore be
  // reproduced.
  std::mt19937 rng(20270103);
  for (int n = 0; n < 20000; n++) {
    // Lengths run from 0 to 23, so the empty string occurs and multi-byte sequences are often cut
    // off by the end of the input.
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    inputs.push_back(std::move(s));
  }
  for (const std::string& in : inputs) {
    for (bool html : {true, false}) {
      // Starting from a non-empty string shows that AppendString adds to its destination and
      // leaves what was there alone.
      std::string out = "prefix:";
      detail::AppendString(out, in, html);
      ASSERT_EQ(out, "prefix:" + escapedOneRuneAtATime(in, html)) << base::Quote(in) << " html=" << html;
    }
  }
}

TEST(JsonEncode, FloatsAsGoWritesThem) {
  struct Case {
    double in;
    std::string want;
  };
  // The cases sit on both sides of the switches to exponent form: 1e20 is written out and 1e21 is
  // not, 0.000001 is written out and 1e-7 is not. Exponents carry no leading zero (e-7, not e-07).
  // Digits are the shortest that read back to the same double, padded with zeros:
  // 12345678901234567890 becomes 12345678901234567000.
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {3.0, "3"},
      {-0.0, "-0"},
      {0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.123, "123456789.123"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123e-20, "1.23e-18"},
  };
  for (const Case& c : cases) EXPECT_EQ(M(c.in), c.want) << c.want;

  struct Case32 {
    float in;
    std::string want;
  };
  // A float needs its own shortest form. Widened to double first, 0.1f would come out as
  // 0.10000000149011612 instead of 0.1.
  const Case32 cases32[] = {
      {0.1f, "0.1"},       {1.1f, "1.1"},    {16777216.0f, "16777216"}, {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},     {1e21f, "1e+21"}, {0.000001f, "0.000001"},   {-1.5f, "-1.5"},
  };
  for (const Case32& c : cases32) EXPECT_EQ(M(c.in), c.want) << c.want;

  // JSON has no text for NaN or the infinities, so they must fail instead of producing output that
  // no parser accepts.
  EXPECT_EQ(M(std::nan("")), "ERROR: json: unsupported value: NaN");
  EXPECT_EQ(M(std::numeric_limits<double>::infinity()), "ERROR: json: unsupported value: +Inf");
  EXPECT_EQ(M(-std::numeric_limits<float>::infinity()), "ERROR: json: unsupported value: -Inf");
}

TEST(JsonEncode, IntegersAtTheirLimits) {
  // The lowest int64 is the value whose magnitude does not fit in int64, so negating it before
  // printing would overflow.
  EXPECT_EQ(M(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(M(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // int8_t and uint8_t are character types in C++; they must still be written as numbers.
  EXPECT_EQ(M(int8_t{-128}), "-128");
  EXPECT_EQ(M(uint8_t{255}), "255");
  EXPECT_EQ(M(true), "true");
  // Signed bytes form an ordinary array. Only the uint8_t vector stands for Go's []byte and turns
  // into base64, as the next test shows.
  EXPECT_EQ(M(std::vector<int8_t>{-1, 2}), "[-1,2]");
}

// Neither enum has a Codec, so both are written as their underlying number, in contrast to Mode
// further down.
enum class Color { kRed, kGreen };
enum Plain { kZero, kOne };

TEST(JsonEncode, ContainersPointersAndNil) {
  EXPECT_EQ(M(std::vector<int>{}), "[]");
  // An optional around a vector models a Go slice that may be nil: disengaged gives null, engaged
  // but empty gives []. A bare vector has no nil state and gives [].
  EXPECT_EQ(M(std::optional<std::vector<int>>{}), "null");
  EXPECT_EQ(M(std::optional<std::vector<int>>{std::vector<int>{}}), "[]");
  EXPECT_EQ(M(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(M(std::shared_ptr<int>{}), "null");
  EXPECT_EQ(M(std::make_unique<int>(4)), "4");
  EXPECT_EQ(M(std::array<int, 3>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(M(std::vector<uint8_t>{}), R"("")");
  // These bytes reach the two characters that differ between base64 alphabets: fb ff 01 encodes to
  // +/8B, so the standard alphabet is required, not the URL one. The fourth byte forces the ==
  // padding.
  EXPECT_EQ(M(std::vector<uint8_t>{0xfb, 0xff, 0x01, 'a'}), R"("+/8BYQ==")");
  EXPECT_EQ(M(std::vector<uint8_t>{1, 2}), R"("AQI=")");
  EXPECT_EQ(M(std::vector<std::vector<uint8_t>>{{1, 2, 3}}), R"(["AQID"])");
  EXPECT_EQ(M(Color::kGreen), "1");
  EXPECT_EQ(M(kOne), "1");
  // A duration is written as a count of nanoseconds: 1500 ms is 1500000000.
  EXPECT_EQ(M(Duration(std::chrono::milliseconds(1500))), "1500000000");
  // The fraction of a second appears only when it is not zero, as the next line shows.
  EXPECT_EQ(M(FromUnixNano(1700000000123456789)), R"("2023-11-14T22:13:20.123456789Z")");
  EXPECT_EQ(M(FromUnixNano(1700000000000000000)), R"("2023-11-14T22:13:20Z")");
}

TEST(JsonEncode, MapKeysSortedAsStrings) {
  // Keys are ordered by their raw bytes before escaping: '<' (0x3c) precedes 'B' (0x42). Sorting
  // the escaped text would move it after "B", because its first byte would be a backslash (0x5c).
  std::unordered_map<std::string, int> u{{"b", 1}, {"a", 2}, {"B", 3}, {"<", 4}};
  EXPECT_EQ(M(u), R"({"\u003c":4,"B":3,"a":2,"b":1})");
  // The map itself iterates as -1, 9, 10, but the output order is that of the keys as text, so
  // "10" comes before "9".
  std::map<int, bool> ints{{10, true}, {9, false}, {-1, true}};
  EXPECT_EQ(M(ints), R"({"-1":true,"10":true,"9":false})");
  std::map<uint64_t, int> big{{18446744073709551615ull, 1}, {2, 2}};
  EXPECT_EQ(M(big), R"({"18446744073709551615":1,"2":2})");
}

// ---- records ----

struct Basic {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  std::string Skipped = "x";
  std::string Dash;
  std::string BadTag;
};
// Members are written in the order described here. The tag "-" drops Skipped, while "-," with its
// comma names the field "-" instead. The tag of BadTag holds a quote, which is not allowed in a
// name, so the tag name is ignored and the member name is used.
BOOST_DESCRIBE_STRUCT(Basic, (), (Name, Count, On, Skipped, Dash, BadTag))
NORVAK_TAGS(Basic, {"Name", R"(json:"name")"}, {"Skipped", R"(json:"-")"}, {"Dash", R"(json:"-,")"},
            {"BadTag", R"(json:"bad\"tag")"})

TEST(JsonEncode, RecordTagsAndOrder) {
  Basic b{"n", 7, true, "hidden", "d", "t"};
  EXPECT_EQ(M(b), R"({"name":"n","Count":7,"On":true,"-":"d","BadTag":"t"})");
}

struct Empties {
  bool B = false;
  int I = 0;
  uint8_t U = 0;
  double F = 0;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> Mp;
  std::optional<int> P;
  std::shared_ptr<Basic> SP;
  Any A;
  RawMessage R;
  Duration D{0};
  Basic Rec;  // records are never empty
  // With length zero this array counts as empty whatever happens, so it is missing even from the
  // filled record in the test below.
  std::array<int, 0> Arr0{};
  std::optional<std::vector<int>> NilSlice;
};
BOOST_DESCRIBE_STRUCT(Empties, (), (B, I, U, F, S, V, Mp, P, SP, A, R, D, Rec, Arr0, NilSlice))
NORVAK_TAGS(Empties, {"B", R"(json:",omitempty")"}, {"I", R"(json:",omitempty")"}, {"U", R"(json:",omitempty")"},
            {"F", R"(json:",omitempty")"}, {"S", R"(json:",omitempty")"}, {"V", R"(json:",omitempty")"},
            {"Mp", R"(json:",omitempty")"}, {"P", R"(json:",omitempty")"}, {"SP", R"(json:",omitempty")"},
            {"A", R"(json:",omitempty")"}, {"R", R"(json:",omitempty")"}, {"D", R"(json:",omitempty")"},
            {"Rec", R"(json:"rec,omitempty")"}, {"Arr0", R"(json:",omitempty")"},
            {"NilSlice", R"(json:",omitempty")"})

struct NoOmit {
  std::vector<int> V;
  std::optional<std::vector<int>> NilSlice;
  std::optional<int> P;
  Any A;
  RawMessage R;
  std::map<std::string, int> Mp;
};
BOOST_DESCRIBE_STRUCT(NoOmit, (), (V, NilSlice, P, A, R, Mp))

TEST(JsonEncode, OmitemptyNullAndEmpty) {
  // The tags start with a comma, so the fields keep their member names and only gain omitempty; a
  // default record therefore shrinks to its one nested record.
  EXPECT_EQ(M(Empties{}), R"({"rec":{"name":"","Count":0,"On":false,"-":"","BadTag":""}})");
  Empties full;
  full.B = true;
  full.I = -1;
  full.U = 1;
  full.F = 0.5;
  full.S = "s";
  full.V = {0};
  full.Mp = {{"k", 0}};
  // Emptiness of an optional is about being engaged, not about its content: P holding 0 is
  // written, and so is NilSlice holding an empty vector below, though a bare empty vector such as
  // V is left out. An Any holding false is written as well.
  full.P = 0;
  full.SP = std::make_shared<Basic>();
  full.A = false;
  full.R = RawMessage{"0"};
  full.D = Duration(1);
  full.NilSlice = std::vector<int>{};
  std::string want =
      R"({"B":true,"I":-1,"U":1,"F":0.5,"S":"s","V":[0],"Mp":{"k":0},"P":0,"SP":{"name":"","Count":0,"On":false,"-":"","BadTag":""},"A":false,"R":0,"D":1,"rec":{"name":"","Count":0,"On":false,"-":"","BadTag":""},"NilSlice":[]})";
  EXPECT_EQ(M(full), want);
  // Without omitempty the same empty members show up: bare containers as [] and {}, and the
  // disengaged optionals, default Any and empty RawMessage as null.
  EXPECT_EQ(M(NoOmit{}), R"({"V":[],"NilSlice":null,"P":null,"A":null,"R":null,"Mp":{}})");
}

struct Quoted {
  int64_t I = 0;
  bool B = false;
  double F = 0;
  std::string S;
  std::optional<int> P;
  std::vector<int> NotQuotable;
};
BOOST_DESCRIBE_STRUCT(Quoted, (), (I, B, F, S, P, NotQuotable))
NORVAK_TAGS(Quoted, {"I", R"(json:",string")"}, {"B", R"(json:",string")"}, {"F", R"(json:",string")"},
            {"S", R"(json:",string")"}, {"P", R"(json:",string")"}, {"NotQuotable", R"(json:",string")"})

TEST(JsonEncode, StringOption) {
  Quoted q{-5, true, 1.5, "a<\"b", 3, {1}};
  EXPECT_EQ(M(q), R"({"I":"-5","B":"true","F":"1.5","S":"\"a\\u003c\\\"b\"","P":"3","NotQuotable":[1]})");
  // An absent value stays a bare null, not the string "null".
  q.P.reset();
  EXPECT_EQ(M(q).find(R"("P":null)") != std::string::npos, true);
}

// Embedding: bases play Go's embedded structs.
struct EmbA {
  int X = 1;
  int Y = 2;
  int OnlyA = 3;
};
BOOST_DESCRIBE_STRUCT(EmbA, (), (X, Y, OnlyA))
struct EmbB {
  int X = 10;
  int Z = 11;
  int T = 12;
};
BOOST_DESCRIBE_STRUCT(EmbB, (), (X, Z, T))
struct EmbC : EmbA, EmbB {
  int Y = 20;
};
// Fields of the bases come first, in base order, and own fields after them, which is why Y ends
// the expected text although EmbA declares a Y too.
BOOST_DESCRIBE_STRUCT(EmbC, (EmbA, EmbB), (Y))

struct TaggedA {
  int T = 100;
};
// The tag repeats the member's own name, so it changes nothing in the output text; it matters only
// as the tie-breaker against the untagged T of EmbB.
BOOST_DESCRIBE_STRUCT(TaggedA, (), (T))
NORVAK_TAGS(TaggedA, {"T", R"(json:"T")"})
struct EmbD : TaggedA, EmbB {};
BOOST_DESCRIBE_STRUCT(EmbD, (TaggedA, EmbB), ())

struct EmbE : EmbC {
  int Z = 30;
};
// Depth decides here: this Z is at depth 0 and EmbB's at depth 2. Both X members sit at depth 2,
// so they still cancel each other out.
BOOST_DESCRIBE_STRUCT(EmbE, (EmbC), (Z))

TEST(JsonEncode, EmbeddedFieldsPromotedByGoRules) {
  // X: same depth in both bases, neither tagged -> dropped. Y: the shallower (own) field wins.
  EXPECT_EQ(M(EmbC{}), R"({"OnlyA":3,"Z":11,"T":12,"Y":20})");
  // T: same depth, the tagged one wins.
  EXPECT_EQ(M(EmbD{}), R"({"T":100,"X":10,"Z":11})");
  // Two levels: the own Z hides EmbB's; X still annihilated.
  EXPECT_EQ(M(EmbE{}), R"({"OnlyA":3,"T":12,"Y":20,"Z":30})");
}

// ---- custom forms ----

struct Celsius {
  double v = 0;
  // The text has stray spaces and a bare '<', so the tests can see that Marshal compacts and
  // escapes what a marshaler returns. The cast truncates: 21.5 is written as 21.
  Result<std::string> MarshalJSON() const {
    if (v < -273.15) return Error::New("below absolute zero");
    return std::string(" { \"c\" : ") + std::to_string(static_cast<int>(v)) + ", \"s\": \"<\" } ";
  }
  Error UnmarshalJSON(std::string_view data) {
    // null leaves the value as it was, which is Go's convention for custom unmarshalers.
    if (data == "null") return {};
    Any a;
    NORVAK_RETURN_IF_ERROR(Unmarshal(data, a));
    v = a["c"].get<double>();
    return {};
  }
};

// The call itself succeeds but returns invalid JSON, so the error can only come from Marshal
// checking the returned text.
struct Broken {
  Result<std::string> MarshalJSON() const { return std::string("{\"a\":}"); }
};

enum class Mode { kOff, kOn };

}  // namespace

// The specialization has to stand in the namespace of the primary template, outside the unnamed
// one, and before WithCustom is first encoded, since specializing after an implicit instantiation
// is ill-formed.
template <>
struct Codec<Mode> {
  static Error Encode(const Mode& m, Writer& w) {
    w.String(m == Mode::kOn ? "on" : "off");
    return {};
  }
  // Decodes a JSON string first, so escapes are resolved before the comparison. On an error m
  // keeps its old value.
  static Error Decode(std::string_view data, Mode& m) {
    std::string s;
    NORVAK_RETURN_IF_ERROR(Unmarshal(data, s));
    if (s == "on") m = Mode::kOn;
    else if (s == "off") m = Mode::kOff;
    else return Error::New("unknown mode " + s);
    return {};
  }
  // Decides what omitempty drops for this type: kOff counts as empty, so M2 vanishes from the
  // output while M1, which has no such tag, would be written either way.
  static bool IsEmpty(const Mode& m) { return m == Mode::kOff; }
};

namespace {

struct WithCustom {
  Celsius Temp;
  Mode M1 = Mode::kOn;
  Mode M2 = Mode::kOff;
  std::vector<Mode> Modes;
};
BOOST_DESCRIBE_STRUCT(WithCustom, (), (Temp, M1, M2, Modes))
NORVAK_TAGS(WithCustom, {"M2", R"(json:",omitempty")"})

TEST(JsonEncode, CustomMarshalersAndCodecs) {
  WithCustom w{{21.5}, Mode::kOn, Mode::kOff, {Mode::kOff, Mode::kOn}};
  EXPECT_EQ(M(w), R"({"Temp":{"c":21,"s":"\u003c"},"M1":"on","Modes":["off","on"]})");
  // The canonical form sorts record fields by name instead of keeping declaration order, so Temp
  // moves last, and it leaves '<' unescaped inside the marshaler's output too.
  EXPECT_EQ(*CanonicalMarshal(w), R"({"M1":"on","Modes":["off","on"],"Temp":{"c":21,"s":"<"}})");
  EXPECT_EQ(M(Celsius{-300}), "ERROR: json: error calling MarshalJSON for type Celsius: below absolute zero");
  EXPECT_EQ(M(Broken{}),
            "ERROR: json: error calling MarshalJSON for type Broken: invalid character '}' looking for beginning of value");
  EXPECT_EQ(M(RawMessage{" [1, {\"a\" : \"&\"}] "}), R"([1,{"a":"\u0026"}])");
  EXPECT_EQ(M(RawMessage{"{"}), "ERROR: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
  // The wrapping message does not hide the cause: the SyntaxError must still be reachable through
  // As.
  EXPECT_NE(As<SyntaxError>(Marshal(Broken{}).error()), nullptr);
}

// A marshaler's string output is taken as it is only when compacting would not change or refuse it.
TEST(JsonEncode, MarshalerStringsCompactAsAnyOtherOutput) {
  struct Case {
    std::string output, want;
  };
  // Looking at the first and last byte is not enough to accept a string as it stands: "a"b" starts
  // and ends with a quote yet has text after its value, and a lone quote is its own first and last
  // byte.
  const Case cases[] = {
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("a\"b")", R"("a\"b")"},
      {"\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {R"("a<b&c")", R"("a\u003cb\u0026c")"},
      {"\"a\xe2\x80\xa8\"", R"("a\u2028")"},
      {R"( "padded" )", R"("padded")"},
      {R"("a"b")", "ERROR: json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' after top-level value"},
      {R"("abc)", "ERROR: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
      {"\"a\tb\"",
       "ERROR: json: error calling MarshalJSON for type json.RawMessage: invalid character '\\t' in string literal"},
      {R"(")", "ERROR: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input"},
  };
  for (const Case& c : cases) EXPECT_EQ(M(RawMessage{c.output}), c.want) << c.output;
}

TEST(JsonEncode, AnyWritesSortedKeysAndGoNumbers) {
  // Keys are sorted at each level, not just the outermost, and 3.0 loses its fraction as any
  // double does.
  Any a = Any::parse(R"({"b":1,"a":{"d":[1,2.5,"x<",null,true],"c":{}},"B":-3,"f":3.0,"big":1e21})");
  EXPECT_EQ(M(a), R"({"B":-3,"a":{"c":{},"d":[1,2.5,"x\u003c",null,true]},"b":1,"big":1e+21,"f":3})");
  EXPECT_EQ(M(Any(std::nan(""))), "ERROR: json: unsupported value: NaN");
  EXPECT_EQ(M(Any(18446744073709551615ull)), "18446744073709551615");
}

TEST(JsonEncode, IndentLikeGo) {
  struct Case {
    std::string compact, prefix, indent, want;
  };
  // Empty containers stay on one line, and punctuation inside a string must not trigger a line
  // break. The prefix starts each new line but not the first one, as the caller is expected to
  // have placed that itself.
  const Case cases[] = {
      {"{}", "", "  ", "{}"},
      {"[]", ">", "\t", "[]"},
      {R"({"a":{},"b":[],"c":[1,{"d":"x,:{"}]})", "", "  ",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{\"\n    }\n  ]\n}"},
      {R"([1,2])", "//", "-", "[\n//-1,\n//-2\n//]"},
      {" 1 ", "", "  ", "1 "},  // Go keeps trailing space
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(Indent(out, c.compact, c.prefix, c.indent)) << c.compact;
    EXPECT_EQ(out, c.want);
  }
  // The input fails only at its end, after some of it could have been written, so this checks that
  // a failed call leaves the destination untouched.
  std::string out = "keep";
  EXPECT_EQ(Indent(out, "[1,", "", " ").Message(), "unexpected end of JSON input");
  EXPECT_EQ(out, "keep");

  Empties e;
  e.I = 2;
  Result<std::string> r = MarshalIndent(e, "", "  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\n  \"I\": 2,\n  \"rec\": {\n    \"name\": \"\",\n    \"Count\": 0,\n    \"On\": false,\n"
                "    \"-\": \"\",\n    \"BadTag\": \"\"\n  }\n}");
}

// Arrays nested depth deep around a 1, as Indent writes them: one line per bracket.
std::string NestedIndented(size_t depth, const std::string& prefix, const std::string& indent) {
  // Holds the longest line start, a newline, the prefix and depth indents. The start of any
  // shallower line is a leading part of it, so line() only returns views and builds no strings;
  // deepest must stay unchanged while they are in use.
  std::string deepest = "\n" + prefix;
  for (size_t i = 0; i < depth; i++) deepest += indent;
  auto line = [&](size_t level) {
    return std::string_view(deepest).substr(0, 1 + prefix.size() + level * indent.size());
  };
  std::string out = "[";
  // For depth 2 and a two-space indent this adds "\n  [", the next statement adds "\n    1", and
  // the closing loop adds "\n  ]" and "\n]".
  for (size_t level = 1; level < depth; level++) (out += line(level)) += "[";
  (out += line(depth)) += "1";
  // The test reads level before the decrement, so the body runs from depth - 1 down to 0, which an
  // unsigned counter could not do with a >= 0 condition.
  for (size_t level = depth; level-- > 0;) (out += line(level)) += "]";
  return out;
}

// Deep nesting up to the scanner's limit is indented level by level; past the limit, or with a
// fault after deep nesting, the text is refused and the destination kept.
TEST(JsonEncode, IndentAtDepth) {
  // 10000 is the deepest nesting the scanner accepts. Those cases use an empty indent because the
  // indentation grows with the square of the depth: 1500 levels already take 2250000 tabs, and
  // 10000 levels would take a hundred million.
  struct Case {
    size_t depth;
    std::string prefix, indent;
  } cases[] = {{10000, "", ""}, {10000, ">", ""}, {1500, "", "\t"}, {300, "//", "  "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string compact = std::string(c.depth, '[') + "1" + std::string(c.depth, ']');
    std::string out = "kept";
    ASSERT_FALSE(Indent(out, compact, c.prefix, c.indent));
    // Compared inside EXPECT_TRUE with a shortened message, since EXPECT_EQ would print both
    // texts, which can run to megabytes.
    EXPECT_TRUE(out == "kept" + NestedIndented(c.depth, c.prefix, c.indent)) << out.substr(0, 200);
  }
  // The second text stays within the depth limit and goes wrong only after its innermost value,
  // when output for the 10000 openings may already exist and has to be taken back.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {std::string(16000, '[') + "1" + std::string(16000, ']'), "exceeded max depth"},
      {std::string(10000, '[') + "1," + std::string(10000, ']'),
       "invalid character ']' looking for beginning of value"},
  };
  for (const Bad& b : bad) {
    std::string out = "kept";
    EXPECT_EQ(Indent(out, b.text, "", "  ").Message(), b.error);
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonEncode, CompactAndValid) {
  std::string out;
  // Compact removes space between tokens only: the blank inside the string stays, and unlike
  // Marshal it does not escape '<' and '>'. EXPECT_FALSE here means that no error came back.
  EXPECT_FALSE(Compact(out, " { \"a\" : [ 1 , \"< >\" ] } "));
  EXPECT_EQ(out, R"({"a":[1,"< >"]})");
  EXPECT_TRUE(Valid(R"({"a":[1,2.5e-3,true,null]})"));
  EXPECT_FALSE(Valid("{\"a\":1,}"));
  EXPECT_FALSE(Valid(""));
}

}  // namespace
}  // namespace norvak::base::json

namespace norvak::base::json {
namespace {

TEST(AnyPrinting, PrintsAsGoPrintsDecodedValues) {
  // %v prints the decoded value in Go's map and slice notation, with sorted keys and null as
  // <nil>, whereas %#v gives the JSON text back.
  struct Case {
    const char* format;
    const char* json;
    const char* want;
  } cases[] = {
      {"%v", R"({"b":[1,"x",null],"a":{"c":true}})", "map[a:map[c:true] b:[1 x <nil>]]"},
      {"%v", "null", "<nil>"},
      {"%v", "2.5", "2.5"},
      {"%s", R"("text")", "text"},
      {"%q", R"("text")", R"("text")"},
      {"%#v", R"({"a":1})", R"({"a":1})"},
      {"%v", "[]", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, Any::parse(c.json)), c.want) << c.format << " " << c.json;
  }
  // Nested inside other values, too.
  EXPECT_EQ(Sprintf("%v", std::vector<Any>{Any::parse("1"), Any::parse(R"({"k":"v"})")}), "[1 map[k:v]]");
}

}  // namespace
}  // namespace norvak::base::json
