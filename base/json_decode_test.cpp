// Decoding: error texts and behaviours are Go's encoding/json ones.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_member.h"

namespace norvak::base::json {
namespace {

// Runs JSON text through Unmarshal, Decoder, Compact, Valid and Member and compares values, error
// texts and byte offsets with fixed expectations. The described records Inner and Outer serve
// several tests, while Q, EmbTop, Node and Levels each back one feature. Within a test the same
// variable is often decoded into repeatedly, so a later check may depend on what an earlier call
// left behind. UnmarshalWith takes a flag that picks the parse, which lets the two be compared on
// one input. Records are mostly checked member by member, or by marshalling them again and
// comparing text.
TEST(JsonDecode, SyntaxErrorsAsGoWordsThem) {
  struct Case {
    std::string in, want;
    int64_t offset;  // bytes read when the fault was found
  };
  // The offset counts the offending byte itself: in {"a" 1} the 1 is the sixth byte, so 6 is
  // expected. When the input runs out, the offset is the input's length, as with 3 for tru. The
  // last row opens 10001 arrays and fails at the bracket that goes one too deep.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  \n", "unexpected end of JSON input", 3},
      {"[", "unexpected end of JSON input", 1},
      // At the end Go feeds a space to the scanner, so truncated literals complain about it.
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"\"abc", "unexpected end of JSON input", 4},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 3},
      {"\"a\n\"", "invalid character '\\n' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"-a", "invalid character 'a' in numeric literal", 2},
      {"1.e", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')", 2},
      {"{} {}", "invalid character '{' after top-level value", 4},
      {"{}x", "invalid character 'x' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\xff", "invalid character 'ÿ' looking for beginning of value", 1},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value", 1},
      {std::string(10001, '['), "exceeded max depth", 10001},
  };
  for (const Case& c : cases) {
    // The cut to 20 bytes keeps the row of 10001 brackets from flooding a failure message.
    SCOPED_TRACE(c.in.substr(0, 20));
    Any out;
    Error err = Unmarshal(c.in, out);
    EXPECT_EQ(err.Message(), c.want);
    // The same fault is typed alike on every path that checks syntax, and stays findable when wrapped.
    std::string compacted = "kept";
    // Initialisers in braces run left to right. The list holds the plain error, the one from
    // Compact, one wrapped by Errorf and one joined behind an unrelated error, so As has to look
    // through both kinds of wrapping.
    Error errs[] = {err, Compact(compacted, c.in), Errorf("reading config: %w", err),
                    Join({Error::New("other"), err})};
    for (const Error& e : errs) {
      const auto* syntax = As<SyntaxError>(e);
      ASSERT_NE(syntax, nullptr) << e.Message();
      EXPECT_EQ(syntax->Message(), c.want);
      EXPECT_EQ(syntax->Offset, c.offset);
    }
    // A failed Compact leaves its destination as it was, with no partial output.
    EXPECT_EQ(compacted, "kept");
  }
  // The deepest input Go accepts round-trips without exhausting the stack.
  std::string deep = std::string(9999, '[') + "{\"a\":1}" + std::string(9999, ']');
  Any out;
  // 9999 arrays around one object make 10000 levels, one fewer than the row above that is refused.
  ASSERT_FALSE(Unmarshal(deep, out));
  EXPECT_EQ(*Marshal(out), deep);
}

TEST(JsonDecode, ScalarTypeErrors) {
  // Starts at 7 so that the check after the five failures shows that none of them wrote to it.
  int i = 7;
  EXPECT_EQ(Unmarshal("\"s\"", i).Message(), "json: cannot unmarshal string into Go value of type int");
  EXPECT_EQ(Unmarshal("1.5", i).Message(), "json: cannot unmarshal number 1.5 into Go value of type int");
  // The value would be 100, yet an exponent is refused for an integer target: the spelling of the
  // literal decides, not its value.
  EXPECT_EQ(Unmarshal("1e2", i).Message(), "json: cannot unmarshal number 1e2 into Go value of type int");
  EXPECT_EQ(Unmarshal("true", i).Message(), "json: cannot unmarshal bool into Go value of type int");
  EXPECT_EQ(Unmarshal("{}", i).Message(), "json: cannot unmarshal object into Go value of type int");
  EXPECT_EQ(i, 7);
  int64_t i64 = 0;
  // One more than the largest int64. The smallest int64, checked next, still has to be accepted.
  EXPECT_EQ(Unmarshal("9223372036854775808", i64).Message(),
            "json: cannot unmarshal number 9223372036854775808 into Go value of type int64");
  EXPECT_FALSE(Unmarshal("-9223372036854775808", i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  uint8_t u8 = 0;
  EXPECT_EQ(Unmarshal("256", u8).Message(), "json: cannot unmarshal number 256 into Go value of type uint8");
  uint32_t u32 = 0;
  EXPECT_EQ(Unmarshal("-1", u32).Message(), "json: cannot unmarshal number -1 into Go value of type uint32");
  std::string s = "keep";
  // A number that meets a string target is reported without its literal, unlike the integer cases
  // above.
  EXPECT_EQ(Unmarshal("1", s).Message(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(Unmarshal("[\"a\"]", s).Message(), "json: cannot unmarshal array into Go value of type string");
  // null is a success that leaves the string alone, and an Error that holds no error gives the
  // text <nil>.
  EXPECT_EQ(Unmarshal("null", s).Message(), "<nil>");
  EXPECT_EQ(s, "keep");
  std::vector<int> v;
  EXPECT_EQ(Unmarshal("{}", v).Message(), "json: cannot unmarshal object into Go value of type []int");
  double d = 0;
  EXPECT_EQ(Unmarshal("1e400", d).Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // Too small a magnitude becomes zero without an error, whereas 1e400 just above is out of range.
  EXPECT_FALSE(Unmarshal("1e-400", d));
  EXPECT_EQ(d, 0);
  float f = 0;
  // 1e39 fits a double but not a float, so the range check must use the width of the target.
  EXPECT_EQ(Unmarshal("1e39", f).Message(), "json: cannot unmarshal number 1e39 into Go value of type float32");
  EXPECT_FALSE(Unmarshal(" 0.1 ", f));
  EXPECT_EQ(f, 0.1f);
}

TEST(JsonDecode, StringsUnescapeLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},          // lone high surrogate
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd😀"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},           // invalid UTF-8 becomes U+FFFD
      {"\"é\"", "é"},
  };
  for (const Case& c : cases) {
    // Into an empty string, and over a longer and a shorter text: the old buffer is kept or
    // replaced, and nothing of the old text stays.
    for (std::string out : {std::string(), std::string(64, 'x'), std::string("ab")}) {
      EXPECT_FALSE(Unmarshal(c.in, out)) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

struct Inner {
  // X is renamed to x by the tag below, while Name keeps its member name. Error texts and
  // marshalled output use those same two spellings.
  int X = 0;
  std::string Name;
};
// The codec sees just the members listed here, because the field table is built from the
// description. A member added to the struct but not to this list is neither read nor written.
BOOST_DESCRIBE_STRUCT(Inner, (), (X, Name))
NORVAK_TAGS(Inner, {"X", R"(json:"x")"})

struct Outer {
  Inner In;
  std::optional<Inner> Opt;
  std::shared_ptr<Inner> Ptr;
  std::vector<Inner> List;
  std::map<std::string, int> Counts;
  std::map<int, std::string> ByNum;
  int64_t ServerTime = 0;
  // The order of name and Name matters. Both fold to the same form, so swapping them would send
  // the key NAME to the other member in RecordsMatchMembersLikeGo.
  std::string name;
  std::string Name;
  std::vector<uint8_t> Data;
  Any Extra;
  RawMessage Raw;
  Duration Wait{0};
  Time When{};
};
BOOST_DESCRIBE_STRUCT(Outer, (), (In, Opt, Ptr, List, Counts, ByNum, ServerTime, name, Name, Data, Extra, Raw, Wait,
                                  When))
NORVAK_TAGS(Outer, {"In", R"(json:"in")"}, {"ServerTime", R"(json:"serverTime")"})

TEST(JsonDecode, RecordsMatchMembersLikeGo) {
  Outer o;
  // An entry present beforehand tells merging into a map apart from replacing it.
  o.Counts = {{"old", 1}};
  Error err = Unmarshal(R"({
    "IN": {"X": 5, "name": "n", "unknown": [1, {"deep": true}]},
    "opt": {"x": 6},
    "ptr": {"x": 7},
    "list": [{"x": 1}, {"x": 2}],
    "counts": {"a": 1, "a": 2},
    "byNum": {"10": "ten", "-2": "minus"},
    "\u017fERVERTIME": 99,
    "Name": "exact",
    "NAME": "folded",
    "name": "lower",
    "data": "AQID",
    "extra": {"n": 1, "s": [true, null]},
    "raw": {"a" : [1, 2]},
    "wait": 1500000000,
    "when": "2023-11-14T22:13:20.123456789Z",
    "notAField": 1
  })",
                        o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.In.X, 5);
  EXPECT_EQ(o.In.Name, "n");
  // An assertion rather than an expectation, since both are dereferenced right below.
  ASSERT_TRUE(o.Opt && o.Ptr);
  EXPECT_EQ(o.Opt->X, 6);
  EXPECT_EQ(o.Ptr->X, 7);
  ASSERT_EQ(o.List.size(), 2u);
  EXPECT_EQ(o.List[1].X, 2);
  // Maps are merged into; the last of duplicate keys wins.
  EXPECT_EQ(o.Counts, (std::map<std::string, int>{{"a", 2}, {"old", 1}}));
  EXPECT_EQ(o.ByNum, (std::map<int, std::string>{{-2, "minus"}, {10, "ten"}}));
  EXPECT_EQ(o.ServerTime, 99);  // the long s folds to S, as in Go
  // "NAME" folds to the first such field in declaration order (`name`); the exact "name" then
  // overwrites it, and "Name" only ever matches Name.
  EXPECT_EQ(o.Name, "exact");
  EXPECT_EQ(o.name, "lower");
  // AQID is the base64 form of the bytes 1, 2, 3.
  EXPECT_EQ(o.Data, (std::vector<uint8_t>{1, 2, 3}));
  // Numbers in an Any are held as floating point even when written as the integer 1. Marshalling
  // still gives 1 and not 1.0.
  EXPECT_TRUE(o.Extra["n"].is_number_float());
  EXPECT_EQ(*Marshal(o.Extra), R"({"n":1,"s":[true,null]})");
  // RawMessage keeps the input's own bytes, including the spaces inside the object.
  EXPECT_EQ(o.Raw.bytes, R"({"a" : [1, 2]})");
  // A Duration is read as a plain count of nanoseconds: 1500000000 is 1500 ms.
  EXPECT_EQ(o.Wait, std::chrono::milliseconds(1500));
  EXPECT_EQ(UnixNano(o.When), 1700000000123456789);
}

TEST(JsonDecode, NullsResetPointersAndCollectionsOnly) {
  Outer o;
  // Values other than the defaults make both outcomes visible: a null that clears its member and a
  // null that does nothing.
  o.In.X = 1;
  o.Opt = Inner{};
  o.Ptr = std::make_shared<Inner>();
  o.List = {Inner{}};
  o.Counts = {{"a", 1}};
  o.ServerTime = 5;
  o.Name = "n";
  o.Extra = 3;
  o.When = FromUnixNano(1);
  ASSERT_FALSE(Unmarshal(
      R"({"in":null,"opt":null,"ptr":null,"list":null,"counts":null,"serverTime":null,"Name":null,"extra":null,"raw":null,"when":null})",
      o));
  // null on a plain record is skipped, so the fields inside it survive.
  EXPECT_EQ(o.In.X, 1);
  EXPECT_FALSE(o.Opt);
  EXPECT_FALSE(o.Ptr);
  EXPECT_TRUE(o.List.empty());
  EXPECT_TRUE(o.Counts.empty());
  EXPECT_EQ(o.ServerTime, 5);
  EXPECT_EQ(o.Name, "n");
  EXPECT_TRUE(o.Extra.is_null());
  // RawMessage stores the text of the value, so null arrives as four bytes and not as an empty
  // message.
  EXPECT_EQ(o.Raw.bytes, "null");
  EXPECT_EQ(UnixNano(o.When), 1);

  // The optional keeps apart what Go calls a nil slice and an empty one: [] must engage it with an
  // empty vector.
  std::optional<std::vector<int>> nil_slice;
  ASSERT_FALSE(Unmarshal("[]", nil_slice));
  EXPECT_TRUE(nil_slice && nil_slice->empty());
  // A list is replaced rather than merged: three old elements give way to the single new one.
  std::vector<int> shrink{1, 2, 3};
  ASSERT_FALSE(Unmarshal("[9]", shrink));
  EXPECT_EQ(shrink, std::vector<int>{9});
  // A fixed array ignores surplus input elements and zeroes the slots that the input doesn't
  // reach, so [4] gives 4, 0, 0.
  std::array<int, 3> arr{1, 2, 3};
  ASSERT_FALSE(Unmarshal("[7,8,9,10]", arr));
  EXPECT_EQ(arr, (std::array<int, 3>{7, 8, 9}));
  ASSERT_FALSE(Unmarshal("[4]", arr));
  EXPECT_EQ(arr, (std::array<int, 3>{4, 0, 0}));
}

TEST(JsonDecode, TypeErrorsNameTheFieldAndDecodingGoesOn) {
  Outer o;
  // The first type error is kept and returned at the end, while members that come after it are
  // still filled in.
  EXPECT_EQ(Unmarshal(R"({"serverTime":"x","Name":"after"})", o).Message(),
            "json: cannot unmarshal string into Go struct field Outer.serverTime of type int64");
  EXPECT_EQ(o.Name, "after");
  // The text joins the innermost record's type with the path from the outermost one: Inner holds
  // the member, and in.x is how it was reached.
  EXPECT_EQ(Unmarshal(R"({"in":{"x":1.5}})", o).Message(),
            "json: cannot unmarshal number 1.5 into Go struct field Inner.in.x of type int");
  // After a nested record and an unknown member, the context is the outer record's again.
  EXPECT_EQ(Unmarshal(R"({"in":{"x":1,"name":"n"},"other":{"x":"s"},"serverTime":"x"})", o).Message(),
            "json: cannot unmarshal string into Go struct field Outer.serverTime of type int64");
  // The path must be dropped after the list's elements, or List would still show up in the error
  // for in.x.
  EXPECT_EQ(Unmarshal(R"({"list":[{"x":1},{"x":2}],"in":{"x":"s"}})", o).Message(),
            "json: cannot unmarshal string into Go struct field Inner.in.x of type int");
  // List elements add no index to the path. List has no tag, so it appears under its member name
  // although the key was list.
  EXPECT_EQ(Unmarshal(R"({"list":[{"x":true}]})", o).Message(),
            "json: cannot unmarshal bool into Go struct field Inner.List.x of type int");
  EXPECT_EQ(Unmarshal(R"({"in":[]})", o).Message(),
            "json: cannot unmarshal array into Go struct field Outer.in of type Inner");
  // A map key that doesn't parse as an integer is reported as a number with the key's text,
  // against the map's field.
  EXPECT_EQ(Unmarshal(R"({"byNum":{"x":"y"}})", o).Message(),
            "json: cannot unmarshal number x into Go struct field Outer.ByNum of type int");
  // Base64 and time errors come through with their own wording and no field path.
  EXPECT_EQ(Unmarshal(R"({"data":"A"})", o).Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Unmarshal(R"({"when":5})", o).Message(), "Time.UnmarshalJSON: input is not a JSON string");
  Inner in;
  EXPECT_EQ(Unmarshal("[]", in).Message(), "json: cannot unmarshal array into Go value of type Inner");
}

TEST(JsonDecode, Base64) {
  struct Case {
    std::string in;
    std::vector<uint8_t> want;
    std::string err;
  };
  // Positions count characters of the decoded string. AQI lacks padding and is reported at the
  // start of its group, 0. AQ= ends where a second = is due, 3. AQ==AQID goes on after its
  // padding, 4. Line breaks are skipped, and a JSON array of numbers is accepted too.
  const Case cases[] = {
      {R"("")", {}, ""},
      {R"("AQID")", {1, 2, 3}, ""},
      {R"("AQI=")", {1, 2}, ""},
      {R"("AQ==")", {1}, ""},
      {R"("+/8BYQ==")", {0xfb, 0xff, 0x01, 'a'}, ""},
      {R"("AQ\r\nID")", {1, 2, 3}, ""},
      {R"("AQI")", {}, "illegal base64 data at input byte 0"},
      {R"("AQ=")", {}, "illegal base64 data at input byte 3"},
      {R"("A*ID")", {}, "illegal base64 data at input byte 1"},
      {R"("AQ==AQID")", {}, "illegal base64 data at input byte 4"},
      {R"([1,2])", {1, 2}, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    Error err = Unmarshal(c.in, out);
    // An empty err in the table means success. The conditional is needed because Message() on an
    // empty Error gives <nil> and not an empty string.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.in;
    if (!err) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

struct Q {
  // The tags below carry the string option with no name before the comma, so the keys stay I, B, S
  // and P.
  int64_t I = 0;
  bool B = false;
  std::string S;
  std::optional<double> P;
};
BOOST_DESCRIBE_STRUCT(Q, (), (I, B, S, P))
NORVAK_TAGS(Q, {"I", R"(json:",string")"}, {"B", R"(json:",string")"}, {"S", R"(json:",string")"},
            {"P", R"(json:",string")"})

TEST(JsonDecode, StringOption) {
  Q q;
  ASSERT_FALSE(Unmarshal(R"({"I":"-5","B":"true","S":"\"a\\u003cb\"","P":"2.5"})", q));
  EXPECT_EQ(q.I, -5);
  EXPECT_TRUE(q.B);
  EXPECT_EQ(q.S, "a<b");
  EXPECT_EQ(q.P, 2.5);
  // Reading back what Marshal wrote checks that the quoting of EncodeQuoted and its removal here
  // match.
  Q back;
  ASSERT_FALSE(Unmarshal(*Marshal(q), back));
  EXPECT_EQ(back.S, "a<b");
  EXPECT_EQ(Unmarshal(R"({"I":5})", q).Message(),
            "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64");
  // Three failures are told apart: a value that isn't quoted, a quoted text that isn't of the
  // right JSON kind, and a quoted number that the target can't hold. The third is an ordinary type
  // error with a field path.
  EXPECT_EQ(Unmarshal(R"({"I":"abc"})", q).Message(),
            R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into int64)");
  EXPECT_EQ(Unmarshal(R"({"S":"abc"})", q).Message(),
            R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into string)");
  EXPECT_EQ(Unmarshal(R"({"I":"1.5"})", q).Message(),
            "json: cannot unmarshal number 1.5 into Go struct field Q.I of type int64");
}

struct EmbBase {
  // Acts as an embedded Go struct: its members are promoted into EmbTop unless a shallower member
  // has the same name.
  int Shared = 0;
  int Own = 0;
};
BOOST_DESCRIBE_STRUCT(EmbBase, (), (Shared, Own))
struct EmbTop : EmbBase {
  int Shared = 0;
};
// The second argument names the base. Without it the walk would not enter EmbBase, and own would
// be an unknown key.
BOOST_DESCRIBE_STRUCT(EmbTop, (EmbBase), (Shared))

TEST(JsonDecode, PromotedFields) {
  EmbTop t;
  ASSERT_FALSE(Unmarshal(R"({"shared":3,"own":4})", t));
  EXPECT_EQ(t.Shared, 3);
  // The cast reaches the hidden member, which must stay untouched because the shallower Shared
  // takes the key.
  EXPECT_EQ(static_cast<EmbBase&>(t).Shared, 0);
  EXPECT_EQ(t.Own, 4);
}

struct Node {
  std::string Name;
  // A record that contains itself works because its field table stores function pointers and
  // doesn't need the tables of its members' types while it is being built.
  std::vector<Node> Children;
  std::shared_ptr<Node> Next;
};
BOOST_DESCRIBE_STRUCT(Node, (), (Name, Children, Next))
NORVAK_TAGS(Node, {"Children", R"(json:"children,omitempty")"}, {"Next", R"(json:"next,omitempty")"})

TEST(JsonDecode, RecursiveRecordsRoundTrip) {
  // Written exactly as Marshal would write it, in declaration order with empty children and next
  // left out, so the final check can compare text.
  const std::string text = R"({"Name":"a","children":[{"Name":"b","next":{"Name":"c"}},{"Name":"d"}]})";
  Node n;
  ASSERT_FALSE(Unmarshal(text, n));
  ASSERT_EQ(n.Children.size(), 2u);
  ASSERT_TRUE(n.Children[0].Next);
  EXPECT_EQ(n.Children[0].Next->Name, "c");
  EXPECT_EQ(*Marshal(n), text);
}

TEST(JsonDecode, AnyRoundTripsWithFloatNumbersAndSortedKeys) {
  Any a;
  // The key a occurs twice, and the array under it is replaced by the later "dup".
  ASSERT_FALSE(Unmarshal(R"({"z":1,"a":[1.0,-0,1e21,12345678901234567890],"m":{"b":"<","a":{}},"a":"dup"})", a));
  EXPECT_TRUE(a["z"].is_number_float());
  EXPECT_EQ(*Marshal(a), R"({"a":"dup","m":{"a":{},"b":"\u003c"},"z":1})");
  // Shows the number format. The sign of -0 survives, 1e21 switches to exponent form, the 20-digit
  // integer is rounded to a double, and 0.000001 is the smallest here that is still written
  // without an exponent.
  ASSERT_FALSE(Unmarshal(R"([1.0,-0,1e21,12345678901234567890,0.000001,1e-7])", a));
  EXPECT_EQ(*Marshal(a), R"([1,-0,1e+21,12345678901234567000,0.000001,1e-7])");
  EXPECT_EQ(Unmarshal("[1e999]", a).Message(), "json: cannot unmarshal number 1e999 into Go value of type float64");
}

// simdjson parses what it accepts; the rest (invalid UTF-8, lone surrogates, numbers out of
// range, nesting past its limit) goes to Go's scanner and our own parse. Every value and every
// text taken from the input must come out the same either way, on inputs both accept.
TEST(JsonDecode, BothParsesAgree) {
  const std::string cases[] = {
      R"({"raw" : [ 1 , {"a" : "\u00e9"} ] , "when" : "2023-11-14T22:13:20.5Z", "Name": "x"})",
      R"({"in": {"x": 1.5, "name": "n"}, "serverTime": 18446744073709551615})",
      R"({"extra": [-0, 0, 1e-400, 12345678901234567890, 1.0, "s", {"b": [true, false, null]}], "raw": "a\"b"})",
      R"({"list": [{"x": 1}, {"x": 2e0}, {"x": -0}], "counts": {"a": 1, "a": 2}, "byNum": {"7": "s", "x": "y"}})",
      R"({"data": "AQID", "wait": 1500000000, "raw": -12.5e3, "opt": null, "ptr": {"x": 9}})",
      R"([{"x": 1}, [], {}, "s", 1, true, null])",
      R"({"serverTime": 1e400})",
      R"(  "\ud83d\ude00"  )",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    // Two fresh records, so that nothing carries over from one parse to the other.
    Outer a, b;
    Error ea = detail::UnmarshalWith(in, a, true);
    Error eb = detail::UnmarshalWith(in, b, false);
    // Several inputs hold type errors for Outer on purpose of this check: the message must match
    // too, not just the values.
    EXPECT_EQ(ea.Message(), eb.Message());
    // Compared even after an error, since decoding goes on past a type error and the partly filled
    // records must agree as well.
    EXPECT_EQ(*Marshal(a), *Marshal(b));
    Any aa, ab;
    ASSERT_EQ(detail::UnmarshalWith(in, aa, true).Message(), detail::UnmarshalWith(in, ab, false).Message());
    EXPECT_EQ(*Marshal(aa), *Marshal(ab));
  }
  // Numbers keep their literal in error texts and their sign on both paths; a float32 reads its
  // literal directly (double rounding would give a different float here).
  for (bool simd : {true, false}) {
    double d = 1;
    ASSERT_FALSE(detail::UnmarshalWith(" -0 ", d, simd));
    // The sign has to be tested directly, because -0 compares equal to 0.
    EXPECT_TRUE(std::signbit(d));
    float f = 0;
    // The literal lies just above the midpoint between 1 and the next float. Read as a double
    // first, it rounds to exactly that midpoint, and the second rounding then ties to even and
    // gives 1. Read directly, it gives the next float up.
    ASSERT_FALSE(detail::UnmarshalWith("1.00000005960464477550", f, simd));
    EXPECT_EQ(f, 1.00000011920928955078125f);
    // The value is 25, but the error must repeat the spelling 2.50E+1.
    std::vector<int> v;
    EXPECT_EQ(detail::UnmarshalWith("[1, 2.50E+1 ]", v, simd).Message(),
              "json: cannot unmarshal number 2.50E+1 into Go value of type int");
  }
}

// The parse never reads past its input: input that ends at a page's end, with nothing readable
// after it, decodes and fails as anywhere else.
TEST(JsonDecode, InputAtTheEndOfAPage) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Two pages are mapped and the second is then made unreadable, so reading a single byte past an
  // input that ends at the boundary crashes the test instead of going unnoticed.
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* base = static_cast<char*>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  struct Case {
    std::string in;
    std::string want;  // the record written back, or the error text
  };
  const Case cases[] = {
      {R"({"x": 12, "name": "a\u00e9b"})", R"({"x":12,"Name":"aéb"})"},
      {R"([{"x": 1}, {"x": -0.0}])", "json: cannot unmarshal array into Go value of type Inner"},
      {R"({"x": 1, "name": "unterminated)", "unexpected end of JSON input"},
      {"7", "json: cannot unmarshal number into Go value of type Inner"},
  };
  for (const Case& c : cases) {
    // Ending at the page's end, a few bytes before it, and far from it.
    for (size_t gap : {size_t{0}, size_t{5}, size_t{200}}) {
      SCOPED_TRACE(c.in + " gap " + std::to_string(gap));
      // With gap 0 the last input byte is the last readable one. With gap 5 the bytes behind the
      // input still hold the tail of the previous copy, so a parse that ran on would pick up
      // leftover text and not zeros.
      char* at = base + page - gap - c.in.size();
      std::memcpy(at, c.in.data(), c.in.size());
      std::string_view in(at, c.in.size());
      Inner v;
      Error err = Unmarshal(in, v);
      EXPECT_EQ(err ? err.Message() : *Marshal(v), c.want);
      // Of the four expected texts, just the one for the unterminated string begins with u. The
      // type errors concern input that is valid JSON.
      EXPECT_EQ(Valid(in), c.want.front() != 'u');
    }
  }
  munmap(map, 2 * page);
}

// Level gets a Codec and travels as a string. Raw8 has none, so it is written as a number of its
// underlying type.
enum class Level { kLow, kHigh };
enum Raw8 : uint8_t { kR0, kR1 };

}  // namespace

// The unnamed namespace is closed around this specialization because it must be declared in a
// namespace that encloses the Codec template. It also has to come before the first use of Level by
// the codec.
template <>
struct Codec<Level> {
  static Error Encode(const Level& l, Writer& w) {
    w.String(l == Level::kHigh ? "high" : "low");
    return {};
  }
  static Error Decode(std::string_view data, Level& l) {
    // Returning without an assignment is what makes null leave the level unchanged.
    if (data == "null") return {};
    std::string s;
    // Going through Unmarshal handles escapes in the text and gives the usual type error for a
    // value that isn't a string.
    NORVAK_RETURN_IF_ERROR(Unmarshal(data, s));
    // Checked before the assignment, so an unknown name leaves l as it was.
    if (s != "high" && s != "low") return Error::New("unknown level \"" + s + "\"");
    l = s == "high" ? Level::kHigh : Level::kLow;
    return {};
  }
};

namespace {

struct Levels {
  Level A = Level::kLow;
  std::optional<Level> B;
  Raw8 C = kR0;
  // Listed last so that the test can see whether decoding went past a failed A.
  int After = 0;
};
BOOST_DESCRIBE_STRUCT(Levels, (), (A, B, C, After))

TEST(JsonDecode, CodecsAndEnums) {
  Levels l;
  ASSERT_FALSE(Unmarshal(R"({"A":"high","B":"high","C":1})", l));
  EXPECT_EQ(l.A, Level::kHigh);
  EXPECT_EQ(l.B, Level::kHigh);
  EXPECT_EQ(l.C, kR1);
  EXPECT_EQ(*Marshal(l), R"({"A":"high","B":"high","C":1,"After":0})");
  // The two nulls differ. The codec for A ignores its null, while the optional around B is reset.
  ASSERT_FALSE(Unmarshal(R"({"A":null,"B":null})", l));
  EXPECT_EQ(l.A, Level::kHigh);
  EXPECT_FALSE(l.B);
  // A custom decoder's error stops decoding, as Go's UnmarshalJSON errors do.
  EXPECT_EQ(Unmarshal(R"({"A":"mid","After":1})", l).Message(), "unknown level \"mid\"");
  EXPECT_EQ(l.After, 0);
  // Enum keys are written and read as their numbers, and the output is sorted whatever the input
  // order.
  std::map<Raw8, int> by_enum;
  ASSERT_FALSE(Unmarshal(R"({"1":2,"0":1})", by_enum));
  EXPECT_EQ(by_enum, (std::map<Raw8, int>{{kR0, 1}, {kR1, 2}}));
  EXPECT_EQ(*Marshal(by_enum), R"({"0":1,"1":2})");
  // 300 doesn't fit the enum's uint8_t, and the error names the enum and not the underlying type.
  EXPECT_EQ(Unmarshal(R"({"C":300})", l).Message(),
            "json: cannot unmarshal number 300 into Go struct field Levels.C of type Raw8");
}

// ---- Decoder ----

Decoder::Source ChunkSource(std::string data, size_t chunk) {
  // The position is shared through a pointer because the lambda's call operator is const. Copies
  // of the source also continue from one common position.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, size_t cap) -> Result<size_t> {
    // Once the data is used up this is 0, which is how the source signals the end.
    size_t n = std::min({chunk, cap, data.size() - *pos});
    data.copy(buf, n, *pos);
    *pos += n;
    return n;
  };
}

TEST(JsonDecoder, ReadsOneValueAfterAnother) {
  // Values follow one another with newlines, spaces or nothing in between, and the stream ends in
  // whitespace, which must not count as another value.
  const std::string stream = "{\"x\":1,\"name\":\"a \\\" b\"}\n{\"x\":2}[3] 4 \"five\"{\"x\":\"bad\"}{\"x\":6}  \n";
  // A chunk of 1 splits tokens and escapes across reads, while 4096 delivers the whole stream in
  // one.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    Decoder dec(ChunkSource(stream, chunk));
    Inner in;
    ASSERT_FALSE(dec.Decode(in)) << chunk;
    EXPECT_EQ(in.Name, "a \" b");
    ASSERT_FALSE(dec.Decode(in));
    EXPECT_EQ(in.X, 2);
    std::vector<int> v;
    ASSERT_FALSE(dec.Decode(v));
    EXPECT_EQ(v, std::vector<int>{3});
    int four = 0;
    ASSERT_FALSE(dec.Decode(four));
    EXPECT_EQ(four, 4);
    std::string five;
    ASSERT_FALSE(dec.Decode(five));
    EXPECT_EQ(five, "five");
    // A type error consumes the value and the stream goes on.
    EXPECT_EQ(dec.Decode(in).Message(), "json: cannot unmarshal string into Go struct field Inner.x of type int");
    ASSERT_FALSE(dec.Decode(in));
    EXPECT_EQ(in.X, 6);
    // What remains is whitespace, so there is no further value, and the end is reported again on
    // repeated calls.
    EXPECT_FALSE(dec.More());
    EXPECT_EQ(dec.Decode(in), ErrEOF);
    EXPECT_EQ(dec.Decode(in), ErrEOF);
  }
}

TEST(JsonDecoder, ErrorsAtTheEndAndSticky) {
  {
    Decoder dec(ChunkSource("{\"x\":1} {\"x\":", 2));
    Inner in;
    ASSERT_FALSE(dec.Decode(in));
    // Ending inside a value is ErrUnexpectedEOF. Ending between values is the plain ErrEOF.
    EXPECT_EQ(dec.Decode(in), ErrUnexpectedEOF);
  }
  {
    Decoder dec(ChunkSource("1 ]2", 2));
    int i = 0;
    ASSERT_FALSE(dec.Decode(i));
    EXPECT_EQ(dec.Decode(i).Message(), "invalid character ']' looking for beginning of value");
    // The second call repeats the error and doesn't go on to the 2 behind the bracket.
    EXPECT_EQ(dec.Decode(i).Message(), "invalid character ']' looking for beginning of value");
  }
  // Offsets count from the start of the stream, across values, chunks and skipped string bytes.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
    Decoder dec(ChunkSource("{\"s\":\"a long string\"}\n[1, 2] 3 {\"x\" 1}", chunk));
    Any out;
    for (int n = 0; n < 3; n++) ASSERT_FALSE(dec.Decode(out)) << chunk;
    Error err = dec.Decode(out);
    const auto* syntax = As<SyntaxError>(err);
    ASSERT_NE(syntax, nullptr) << err.Message();
    EXPECT_EQ(syntax->Message(), "invalid character '1' after object key");
    // The first object takes bytes 1 to 21, the newline is 22, the array ends at 28, and the 3 is
    // byte 30. The last object opens at 32, which puts the offending 1 at 37.
    EXPECT_EQ(syntax->Offset, 37) << chunk;
  }
  {
    Error failure = Error::New("pipe broke");
    Decoder dec([&](char*, size_t) -> Result<size_t> { return failure; });
    int i = 0;
    // An error from the source is handed on as it is, without being turned into a syntax or
    // end-of-input error.
    EXPECT_EQ(dec.Decode(i), failure);
  }
}

TEST(JsonDecoder, OverAStream) {
  std::istringstream in("{\"x\":1}\n{\"x\":2}\n");
  Decoder dec(in);
  Inner a, b;
  ASSERT_FALSE(dec.Decode(a));
  EXPECT_TRUE(dec.More());
  ASSERT_FALSE(dec.Decode(b));
  EXPECT_EQ(a.X + b.X, 3);
  EXPECT_EQ(dec.Decode(a), ErrEOF);
}

TEST(JsonMember, ExactNameFirstThenAnyLetterCase) {
  const Any doc = Any::parse(R"({"auth":1,"Auths":2,"AUTHS":3,"Data":4,"data":5})");
  struct {
    std::string_view name;
    std::optional<int> want;
  } cases[] = {
      {"auth", 1},   // exact
      {"AUTH", 1},   // by letter case
      {"AUTHS", 3},
      {"Auths", 2},  // exact, though "AUTHS" comes first in key order
      {"data", 5},   // likewise before "Data"
      {"Data", 4},
      {"token", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result points at the member's value, and a null pointer stands for no match.
    const Any* v = Member(doc, c.name);
    if (!c.want) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(v->get<int>(), *c.want) << c.name;
    }
  }
  // A document that isn't an object has no members, so the lookup gives null instead of failing.
  for (const char* notObject : {"null", "[1]", R"("auth")", "3"}) {
    EXPECT_EQ(Member(Any::parse(notObject), "auth"), nullptr) << notObject;
  }
}

}  // namespace
}  // namespace norvak::base::json
