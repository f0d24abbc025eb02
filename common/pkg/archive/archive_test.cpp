/*
 * Checks accepted and refused paths, comparing either the resulting path or the error text. The
 * CheckRelative test builds a real folder tree with links, because existing links change its
 * answer. The tests of CheckSymlink and Rel use made-up paths and need nothing on disk.
 */
#include "common/pkg/archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace norvak::archive {
namespace {

TEST(CheckRelative, AnswersOrRefuses) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/archive-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string root = dir + "/root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("inner", (root + "/to-inner").c_str()), 0);
  // This link leads to the folder that holds root, so following it leaves root although its name
  // looks harmless.
  ASSERT_EQ(::symlink(dir.c_str(), (root + "/to-parent").c_str()), 0);
  ASSERT_EQ(::symlink("x", (root + "/f").c_str()), 0);
  // Creates an empty file outside root. The "../x" case therefore goes through the resolved path,
  // and "../y", which doesn't exist, through the joined text; both must be refused.
  std::ofstream(dir + "/x");
  struct Case {
    const char* name;
    std::string want;  // the path, or the error text
  } cases[] = {
      {"a/b", root + "/a/b"},
      {"a/../b", root + "/b"},
      {"", root},
      {"to-inner", root + "/inner"},
      {"/etc/passwd", "archive path has absolute path: \"/etc/passwd\""},
      {"../x", "archive file \"" + dir + "/x\" escapes \"" + root + "\""},
      {"../y", "archive file \"" + dir + "/y\" escapes \"" + root + "\""},
      {"..data/f", "archive file \"" + root + "/..data/f\" escapes \"" + root + "\""},
      {"to-parent", "archive file \"" + dir + "\" escapes \"" + root + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckRelative(root, c.name);
    // One column serves both outcomes: the path when accepted, otherwise the full message.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CheckSymlink, ResolvesFromTheLinksFolder) {
  struct Case {
    const char* name;
    const char* link;
    const char* error;  // "" when allowed
  } cases[] = {
      {"d/l", "../x", ""},
      {"d/l", "../../x", "escapes"},
      {"a", "/etc", "archive path has absolute link: \"/etc\""},
      {"a/b/c", "../..", ""},
      {"a/b/c", "../../..", "escapes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.link);
    // This root doesn't exist, so nothing is resolved and the joined text decides. For "a/b/c" the
    // link "../.." starts in a/b and ends exactly at root, which is allowed; one more step up
    // escapes.
    auto err = CheckSymlink("/nonexistent-root", c.name, c.link);
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
}

TEST(Rel, MatchesTheLexicalRelation) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;
  } cases[] = {
      {"/a", "/a/b/c", "b/c"}, {"/a/b", "/a", ".."}, {"/a/b", "/c", "../../c"}, {"/a", "/a", "."}, {"a", "a/b", "b"},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.targ);
    ASSERT_TRUE(got.ok()) << c.base << " " << c.targ;
    EXPECT_EQ(*got, c.want);
  }
  // An absolute base and a relative target have no relation that the text alone could give.
  EXPECT_FALSE(Rel("/a", "b").ok());
}

}  // namespace
}  // namespace norvak::archive
