/*
 * Checks the ignore rules layer by layer: glob matching, the two pattern syntaxes, the
 * version-control wrapper, ignore-file parsing and the text forms of the settings. The same kind
 * of pattern can mean different things in the two syntaxes: a native "*.o" ignores "lib/src/x.o",
 * while a container-build "*.go" leaves "d/x.go" undecided. Error messages are compared in full,
 * so rewording one breaks a test.
 */
#include "sync/pkg/synchronization/core/ignore/ignore.h"

#include <gtest/gtest.h>

#include "sync/pkg/synchronization/core/ignore/glob.h"
#include "common/pkg/patternmatcher/patternmatcher.h"

namespace norvak::sync::core::ignore {
namespace {

// N means that nothing decided about the path, while U is an explicit verdict from a negated
// pattern.
constexpr auto N = IgnoreStatus::Nominal;
constexpr auto I = IgnoreStatus::Ignored;
constexpr auto U = IgnoreStatus::Unignored;

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true},   {"a/**/b", "a/xb", false},
      {"**/b", "b", true},            {"**/b", "x/y/b", true},       {"a/**", "a", true},
      {"a/**", "a/x/y", true},        {"a/**", "ab", false},         {"*.o", "x.o", true},
      {"*.o", "d/x.o", false},        {"a**b", "axxb", true},        {"a**b", "ax/xb", false},
      {"?", "é", true},               {"?", "/", false},             {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},       {"[^a-c]x", "dx", true},       {"[\\]]", "]", true},
      {"{a,b/c}.txt", "b/c.txt", true}, {"{a,b/c}.txt", "c.txt", false}, {"x{a,{b,c}}", "xc", true},
      {"\\*", "*", true},             {"\\*", "a", false},           {"**", "", true},
      {"**", "a/b/c", true},          {"src/*.o", "lib/src/x.o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchGlob(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  for (const char* bad : {"[abc", "{a,b", "a\\", "[a-"}) EXPECT_TRUE(ValidateGlob(bad, true)) << bad;
  // The second argument decides whether braces are syntax. PatternMatcher::New passes false and
  // Compile escapes braces, so an unclosed one is plain text there.
  EXPECT_FALSE(ValidateGlob("{a,b", false));
}

TEST(NativeIgnorer, ConstructionErrors) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"", "unable to parse pattern: empty pattern"},
      {"!", "unable to parse pattern: negated empty pattern"},
      {"/", "unable to parse pattern: root pattern"},
      {"!/", "unable to parse pattern: root pattern"},
      {"//", "unable to parse pattern: root directory pattern"},
      {"///", "unable to parse pattern: root directory pattern"},
      {"[abc", "unable to parse pattern: unable to validate pattern: syntax error in pattern"},
  };
  for (const auto& c : cases) {
    auto made = syncwright::NewIgnorer({c.pattern});
    ASSERT_FALSE(made.ok()) << c.pattern;
    EXPECT_EQ(made.error().Message(), c.want);
  }
}

TEST(NativeIgnorer, Decisions) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool directory;
    IgnoreStatus want;
  } cases[] = {
      {{"build/"}, "build", true, I},
      {{"build/"}, "src/build", true, I},
      {{"build/"}, "build", false, N},
      {{"/build"}, "build", true, I},
      {{"/build"}, "src/build", true, N},
      {{"src/*.o"}, "lib/src/x.o", false, N},
      {{"src/*.o"}, "src/x.o", false, I},
      {{"*.o"}, "lib/src/x.o", false, I},
      {{"*.log", "!keep.log"}, "keep.log", false, U},
      {{"*.log", "!keep.log"}, "a.log", false, I},
      {{"!keep.log", "*.log"}, "keep.log", false, I},
      {{"!!x"}, "!x", false, U},
      {{"a/./b/../c/"}, "a/c", true, I},
      {{"**/node_modules/"}, "x/node_modules", true, I},
  };
  for (const auto& c : cases) {
    auto made = syncwright::NewIgnorer(c.patterns);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    auto d = (*made)->Ignore(c.path, c.directory);
    EXPECT_EQ(d.status, c.want) << c.patterns[0] << " on " << c.path;
    EXPECT_FALSE(d.continueTraversal);
  }
}

TEST(VCSIgnorer, WinsOverNegation) {
  auto made = NewSessionIgnorer(Syntax::Syncwright, IgnoreVCSMode::Ignore, {"!.git", "*.tmp"});
  ASSERT_TRUE(made.ok());
  // The "!.git" pattern is there to lose: for a version-control directory the wrapper's verdict
  // stands over that of the inner ignorer.
  EXPECT_EQ((*made)->Ignore("sub/.git", true), (Decision{I, false}));
  EXPECT_EQ((*made)->Ignore(".git", false).status, U);  // a file is left to the patterns
  EXPECT_EQ((*made)->Ignore("x.tmp", false).status, I);
  auto propagate = NewSessionIgnorer(Syntax::Syncwright, IgnoreVCSMode::Propagate, {});
  // Nominal shows that the default patterns do not cover ".git" themselves.
  EXPECT_EQ((*propagate)->Ignore(".git", true).status, N);
  auto bad = NewSessionIgnorer(Syntax::Norvak, IgnoreVCSMode::Propagate, {"   "});
  EXPECT_EQ(bad.error().Message(), "unable to create Norvak-style ignorer: whitespace-only pattern");
}

TEST(ContainerBuildIgnorer, ConstructionErrors) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"a\\b", "escape sequences and backslash-separated paths disallowed in portable .norvakignore patterns"},
      {"   ", "whitespace-only pattern"},
      {"! ", "whitespace-only negated pattern"},
      {"/", "root pattern"},
      {"[", "syntax error in pattern"},
  };
  for (const auto& c : cases) {
    auto made = norvakstyle::NewIgnorer({c.pattern});
    ASSERT_FALSE(made.ok()) << c.pattern;
    EXPECT_EQ(made.error().Message(), c.want);
  }
  // New cleans "/foo/../bar/" to "/bar" and keeps the leading slash. Paths come without one, so
  // the ignorer has to drop it, which the "bar" row of the next test checks.
  auto m = patternmatcher::PatternMatcher::New({"/foo/../bar/"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Patterns().at(0).String(), "/bar");
  auto bang = patternmatcher::PatternMatcher::New({"!"});
  EXPECT_EQ(bang.error().Message(), "illegal exclusion pattern: \"!\"");
}

TEST(ContainerBuildIgnorer, Decisions) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool directory;
    Decision want;
  } cases[] = {
      {{"node_modules"}, "node_modules", true, {I, false}},
      {{"node_modules"}, "src/node_modules", true, {N, false}},
      {{"**/node_modules"}, "node_modules", true, {I, false}},
      {{"**/node_modules"}, "a/node_modules", true, {I, false}},
      {{"build/**"}, "build/x", false, {I, false}},
      {{"build/**"}, "build", true, {N, false}},
      {{"a", "!a/keep"}, "a", true, {I, true}},
      {{"a", "!a/keep"}, "a/keep", false, {U, false}},
      {{"a", "!a/keep"}, "a/other", false, {N, false}},
      {{"*.tmp", "!x.tmp", "*.tmp"}, "x.tmp", false, {I, false}},
      {{"a+b(c)"}, "a+b(c)", false, {I, false}},
      {{"a+b(c)"}, "aab(c)", false, {N, false}},
      {{"a[bc]d"}, "abd", false, {I, false}},
      {{"a[bc]d"}, "acd", false, {I, false}},
      {{"a[bc]d"}, "aed", false, {N, false}},
      {{"/foo/../bar/"}, "bar", true, {I, false}},
      {{"**"}, "any/thing", false, {I, false}},
      {{"x/**/y"}, "x/y", false, {I, false}},
      {{"x/**/y"}, "x/p/q/y", false, {I, false}},
      {{"*.go"}, "d/x.go", false, {N, false}},
  };
  for (const auto& c : cases) {
    auto made = norvakstyle::NewIgnorer(c.patterns);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    EXPECT_EQ((*made)->Ignore(c.path, c.directory), c.want) << c.patterns[0] << " on " << c.path;
  }
  auto m = patternmatcher::PatternMatcher::New({"a+b(c)", "a[bc]d", "build/**", "**/x"});
  for (auto& p : m->Patterns()) ASSERT_FALSE(p.Compile());
  using patternmatcher::MatchType;
  std::vector<MatchType> types;
  for (const auto& p : m->Patterns()) types.push_back(p.Type());
  // Escaping "+", "(" and ")" does not call for a regular expression, so "a+b(c)" stays Exact.
  EXPECT_EQ(types, (std::vector<MatchType>{MatchType::Exact, MatchType::Regexp, MatchType::Prefix, MatchType::Suffix}));
}

// The byte order mark has to go before the comment test, or the first line would not start with
// "#". That test precedes trimming, so the indented "  # x" survives as the pattern "# x". A lone
// "!" or "/" passes through and is left for later steps to reject.
TEST(ReadAll, IgnoreFiles) {
  std::string file = "\xEF\xBB\xBF# comment\r\n  # x\r\n\r\n   \n!/a/b\nsrc//x/\n!\n/";
  auto got = norvakignore::ReadAll(file);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"# x", "!a/b", "src/x", "!", "/"}));
  EXPECT_TRUE(norvakignore::ReadAll("")->empty());
  // One overlong line fails the whole read. A line of 65,535 characters plus its line break still
  // passes.
  auto longLine = norvakignore::ReadAll(std::string(70000, 'a'));
  EXPECT_EQ(longLine.error().Message(), "error reading Norvak-style ignore specifications: token too long");
  EXPECT_TRUE(norvakignore::ReadAll(std::string(65535, 'a') + "\n").ok());
}

TEST(Enumerations, Text) {
  Syntax s = Syntax::Default;
  // Names are case-sensitive, and a failed parse leaves the caller's value as it was.
  EXPECT_EQ(UnmarshalText("Norvak", s).Message(), "unknown ignore syntax specification: Norvak");
  EXPECT_EQ(s, Syntax::Default);
  EXPECT_FALSE(UnmarshalText("norvak", s));
  EXPECT_EQ(s, Syntax::Norvak);
  EXPECT_EQ(MarshalText(static_cast<Syntax>(7)), "unknown");
  EXPECT_EQ(MarshalText(Syntax::Default), "");

  IgnoreVCSMode m = IgnoreVCSMode::Default;
  EXPECT_FALSE(UnmarshalJSON("true", m));
  EXPECT_EQ(m, IgnoreVCSMode::Ignore);
  EXPECT_FALSE(UnmarshalJSON("false", m));
  EXPECT_EQ(m, IgnoreVCSMode::Propagate);
  EXPECT_EQ(UnmarshalJSON("\"true\"", m).Message(), "unknown VCS ignore specification: \"true\"");
  // Neither boolean can stand for Default, so it is an error, with a message distinct from that
  // for an out-of-range value.
  EXPECT_EQ(MarshalJSON(IgnoreVCSMode::Default).error().Message(), "default VCS ignore mode has no JSON representation");
  EXPECT_EQ(MarshalJSON(static_cast<IgnoreVCSMode>(5)).error().Message(), "invalid VCS ignore mode: 5");
  EXPECT_EQ(*MarshalJSON(IgnoreVCSMode::Ignore), "true");
}

}  // namespace
}  // namespace norvak::sync::core::ignore
