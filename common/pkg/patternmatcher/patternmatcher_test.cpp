#include "common/pkg/patternmatcher/patternmatcher.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"

namespace norvak::patternmatcher {
namespace {

PatternMatcher Make(const std::vector<std::string>& patterns, char sep) {
  auto pm = PatternMatcher::New(patterns, sep);
  EXPECT_TRUE(pm.ok()) << pm.error().Message();
  return pm.ok() ? std::move(*pm) : PatternMatcher();
}

// The examples hold with either separator: paths written with forward slashes read the same.
TEST(PatternMatcher, MatchesOrParentMatches) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> paths;
    bool want;
  } cases[] = {
      {{"*.md", "!README.md"}, {"a.md"}, true},
      {{"*.md", "!README.md"}, {"README.md"}, false},
      {{"!README.md", "*.md"}, {"README.md"}, true},
      {{"**"}, {"a", "x/y/z"}, true},
      {{"foo/**"}, {"foo/a", "foo/a/b"}, true},
      {{"foo/**"}, {"foo"}, false},
      {{"**/a"}, {"a", "x/a", "x/y/a"}, true},
      {{"**/a"}, {"ba"}, false},
      {{"*.log"}, {"a.log"}, true},
      {{"*.log"}, {"x/a.log"}, false},
      {{"x"}, {"x/a.log"}, true},
      {{"[ab].txt"}, {"a.txt", "b.txt"}, true},
      {{"[ab].txt"}, {"c.txt"}, false},
      {{"a+b"}, {"a+b"}, true},
      {{"a+b"}, {"aab", "a"}, false},
      {{"a.b"}, {"axb"}, false},
      {{"x/**/y"}, {"x/y", "x/p/q/y"}, true},
      {{"./x/../y/"}, {"y", "y/z"}, true},
      {{"  ", ""}, {"a"}, false},
      {{"d?"}, {"d1", "d1/in"}, true},
      {{"d?"}, {"d/x"}, false},
  };
  for (char sep : {'/', '\\'}) {
    for (const auto& c : cases) {
      auto pm = Make(c.patterns, sep);
      for (std::string path : c.paths) {
        for (bool backslashed : {false, true}) {
          if (backslashed && sep != '\\') continue;
          std::string p = path;
          if (backslashed) std::replace(p.begin(), p.end(), '/', '\\');
          auto got = pm.MatchesOrParentMatches(p);
          ASSERT_TRUE(got.ok()) << got.error().Message();
          EXPECT_EQ(*got, c.want) << "separator " << sep << ", " << c.patterns[0] << " on " << p;
        }
      }
    }
  }
}

TEST(PatternMatcher, BackslashIsASeparatorOrAnEscape) {
  // With the backslash as separator nothing escapes: "a\*" is the folder a and any name in it.
  auto win = Make({"a\\*"}, '\\');
  EXPECT_EQ(win.Patterns()[0].String(), "a\\*");
  EXPECT_TRUE(*win.MatchesOrParentMatches("a/x"));
  EXPECT_FALSE(*win.MatchesOrParentMatches("a*"));
  // With the forward slash it escapes the star.
  auto posix = Make({"a\\*"}, '/');
  EXPECT_TRUE(*posix.MatchesOrParentMatches("a*"));
  EXPECT_FALSE(*posix.MatchesOrParentMatches("a/x"));
  // A trailing backslash is a bad pattern only where it escapes.
  EXPECT_FALSE(PatternMatcher::New({"a\\"}, '/').ok());
  EXPECT_EQ(Make({"a\\"}, '\\').Patterns()[0].String(), "a");
}

TEST(PatternMatcher, Errors) {
  auto bang = PatternMatcher::New({"a", "!"}, '\\');
  ASSERT_FALSE(bang.ok());
  EXPECT_EQ(bang.error().Message(), "illegal exclusion pattern: \"!\"");
  for (const char* bad : {"[", "a[", "[]", "[a-]", "[-a]", "x/[^]"}) {
    auto pm = PatternMatcher::New({bad}, '\\');
    ASSERT_FALSE(pm.ok()) << bad;
    EXPECT_EQ(pm.error().Message(), "syntax error in pattern") << bad;
  }
  // A reversed range passes the glob check and fails at every test.
  auto reversed = Make({"[z-a]"}, '\\');
  for (int i = 0; i < 2; i++) {
    auto got = reversed.Matches("q");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
  }
  EXPECT_FALSE(reversed.MatchesOrParentMatches("q").ok());
  EXPECT_FALSE(reversed.MatchesUsingParentResults("q", {}).ok());
}

TEST(PatternMatcher, ParentTests) {
  // Matches cuts the folder to the pattern's depth; MatchesOrParentMatches tries every part.
  auto pm = Make({"a/b"}, '\\');
  EXPECT_TRUE(*pm.Matches("a/b/c/d"));
  auto deep = Make({"b"}, '\\');
  EXPECT_FALSE(*deep.Matches("a/b/c"));
  EXPECT_FALSE(*deep.MatchesOrParentMatches("a/b/c"));
  auto star = Make({"*/c"}, '\\');
  EXPECT_TRUE(*star.Matches("a/c/x"));
  EXPECT_TRUE(*star.MatchesOrParentMatches("a/c/x"));

  auto keep = Make({"docs", "!docs/keep"}, '\\');
  EXPECT_TRUE(*keep.MatchesUsingParentResult("docs/other", true));
  EXPECT_FALSE(*keep.MatchesUsingParentResult("docs/keep", true));
  EXPECT_FALSE(*keep.MatchesUsingParentResult("docs/other", false));

  auto docs = keep.MatchesUsingParentResults("docs", {});
  ASSERT_TRUE(docs.ok());
  EXPECT_TRUE(docs->first);
  EXPECT_EQ(docs->second.parentMatched, (std::vector<bool>{true, false}));
  auto kept = keep.MatchesUsingParentResults("docs\\keep", docs->second);
  EXPECT_FALSE(kept->first);
  auto other = keep.MatchesUsingParentResults("docs\\other", docs->second);
  EXPECT_TRUE(other->first);
  // Without the parent's info the parent tests are made here.
  EXPECT_TRUE(keep.MatchesUsingParentResults("docs\\other\\deeper", {})->first);
  auto wrong = keep.MatchesUsingParentResults("x", MatchInfo{{true}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "wrong number of values in parentMatched");
  EXPECT_TRUE(keep.Exclusions());
  EXPECT_FALSE(Make({"a"}, '\\').Exclusions());
}

TEST(PatternMatcher, MatchTypes) {
  auto pm = Make({"a+b(c)", "a[bc]d", "build/**", "**/x", "**/*.go"}, '\\');
  for (auto& p : pm.Patterns()) ASSERT_FALSE(p.Compile());
  std::vector<MatchType> types;
  for (const auto& p : pm.Patterns()) types.push_back(p.Type());
  EXPECT_EQ(types, (std::vector<MatchType>{MatchType::Exact, MatchType::Regexp, MatchType::Prefix, MatchType::Suffix,
                                           MatchType::Regexp}));
}

// The same tables as git reads them from an ignore file. Where the two kinds of patterns are
// meant to differ (a name without a separator matches at any depth in git, and git never takes
// back a path below an ignored folder), the row says so and git is checked to differ.
TEST(PatternMatcher, ComparedWithGitCheckIgnore) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool sameAsGit = true;
  } cases[] = {
      {{"*.md", "!README.md"}, "a.md"},
      {{"*.md", "!README.md"}, "README.md"},
      {{"!README.md", "*.md"}, "README.md"},
      {{"foo/**"}, "foo/a/b"},
      {{"**/a"}, "x/y/a"},
      {{"**/a"}, "ba"},
      {{"*.log"}, "a.log"},
      {{"*.log"}, "x/a.log", false},
      {{"x"}, "x/a.log"},
      {{"x"}, "y/x", false},
      {{"/x"}, "y/x"},
      {{"[ab].txt"}, "b.txt"},
      {{"[ab].txt"}, "c.txt"},
      {{"a/*/c"}, "a/b/c"},
      {{"a/*/c"}, "a/b/b/c"},
      {{"a/**/c"}, "a/b/b/c"},
      {{"docs", "!docs/keep"}, "docs/other"},
      {{"docs", "!docs/keep"}, "docs/keep", false},
      {{"d?"}, "d1/f"},
  };
  char tmpl[] = "/tmp/patternmatcher-git-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  base::Command init("git", {"init", "-q", dir});
  ASSERT_FALSE(init.Run());
  for (const auto& c : cases) {
    {
      std::ofstream ignore(dir + "/.gitignore");
      for (const auto& p : c.patterns) ignore << p << "\n";
    }
    base::Command check("git", {"-C", dir, "check-ignore", "--no-index", "-q", c.path});
    base::Error err = check.Run();
    const bool git = !err;
    ASSERT_TRUE(!err || check.ExitCode() == 1) << err.Message();
    auto pm = Make(c.patterns, '/');
    auto ours = pm.MatchesOrParentMatches(c.path);
    ASSERT_TRUE(ours.ok());
    if (c.sameAsGit) {
      EXPECT_EQ(*ours, git) << c.patterns[0] << " on " << c.path;
    } else {
      EXPECT_NE(*ours, git) << c.patterns[0] << " on " << c.path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::patternmatcher
