/*
 * Pins down how the JSON tree reads, edits and writes text, by parsing literals and comparing what
 * Serialize or Str gives back. The first tests hold the byte-for-byte promise, for a whole
 * untouched value and for the parts beside an edit. The later ones cover field matching, string
 * decoding and input that must fail to parse. Each test builds its own trees, so none depends on
 * another.
 */
#include "common/pkg/proxy/jsonedit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::proxy::jsonedit {
namespace {

TEST(JsonEdit, UnchangedValuesComeBackByteForByte) {
  for (std::string text : {
           R"({"b":1,"a":2})",
           "{ \"Id\" : \"x\",\n  \"Size\": 1.50e+3, \"n\": -0, \"big\": 123456789012345678901234567890 }",
           R"({"s":"\u00e9\/\"<>&","u":"é"})",
           R"([true, false, null, [], {}, [1,[2,[3]]]])",
           R"("top")",
           "  42  ",
       }) {
    auto v = Value::Parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().Message();
    EXPECT_FALSE(v->Dirty()) << text;
    std::string trimmed = text;
    // White space around the value is not part of its text, so "  42  " must come back as "42".
    // Spaces are the only kind the cases put there.
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(v->Serialize(), trimmed);
  }
}

TEST(JsonEdit, AnEditKeepsEverythingItDoesNotTouch) {
  auto v = Value::Parse(R"({"Z":1.0e2,"HostConfig":{"Binds":["a:/a"],"X-Unknown":{"k":[1, 2]}},"Labels":{"b":"1"}})");
  ASSERT_TRUE(v.ok());
  // Field and At hand out references into the tree, so this assignment edits it in place. Only the
  // path down to the new string is written afresh: the space in "k":[1, 2] and the spelling 1.0e2
  // must survive.
  v->Field("HostConfig")->Field("Binds")->At(0) = Value::String("b:/b");
  v->Field("Labels")->Set("a", Value::String("2"));
  EXPECT_EQ(v->Serialize(),
            R"({"Z":1.0e2,"HostConfig":{"Binds":["b:/b"],"X-Unknown":{"k":[1, 2]}},"Labels":{"b":"1","a":"2"}})");
}

TEST(JsonEdit, FieldsMatchAsTheEngineReadsThem) {
  struct Case {
    std::string text;
    std::string want;  // the text of what Field("Binds") finds; empty: nothing
  };
  std::vector<Case> cases = {
      {R"({"Binds":["a"]})", R"(["a"])"},
      {R"({"binds":["a"]})", R"(["a"])"},
      {R"({"Binds":["a"],"BINDS":["b"]})", R"(["b"])"},
      // "ſ" (long s) folds to "s" in the engine's field matching.
      {"{\"Bind\xC5\xBF\":[\"c\"]}", R"(["c"])"},
      {R"({"Bind":["a"]})", ""},
  };
  for (const auto& c : cases) {
    auto v = Value::Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    const Value* f = std::as_const(*v).Field("Binds");
    EXPECT_EQ(f ? f->Serialize() : "", c.want) << c.text;
  }
  // Replacing a field leaves one spelling only, so no copy can slip past a rewrite.
  auto v = Value::Parse(R"({"binds":["x"],"Other":1,"Binds":["y"]})");
  ASSERT_TRUE(v.ok());
  v->SetField("Binds", Value::Array());
  EXPECT_EQ(v->Serialize(), R"({"Other":1,"Binds":[]})");
}

TEST(JsonEdit, StringsDecode) {
  struct Case {
    std::string lit;
    std::string want;
  };
  // An escaped surrogate pair joins into one four-byte character, while a lone half becomes
  // U+FFFD.
  std::vector<Case> cases = {
      {R"("a\nb")", "a\nb"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\/\\\"")", "/\\\""},
  };
  for (const auto& c : cases) {
    auto v = Value::Parse(c.lit);
    ASSERT_TRUE(v.ok()) << c.lit;
    EXPECT_EQ(v->Str(), c.want) << c.lit;
    // Quoting the decoded text and reading it again must give the same text, newline, quote and
    // backslash included.
    EXPECT_EQ(Value::Parse(Quote(c.want))->Str(), c.want) << c.lit;
  }
}

TEST(JsonEdit, MalformedInputIsRefused) {
  for (std::string text : {"", "{", R"({"a":})", R"({"a" 1})", "[1,]", "01", "1.", "1e", "-", "\"\x01\"",
                           R"("\x")", R"("\u12")", "tru", "{} {}", "nul", R"({a:1})"}) {
    EXPECT_FALSE(Value::Parse(text).ok()) << text;
  }
  // The brackets are balanced here, so it is the nesting limit that must make this fail.
  EXPECT_FALSE(Value::Parse(std::string(100000, '[') + std::string(100000, ']')).ok());
}

}  // namespace
}  // namespace norvak::proxy::jsonedit
