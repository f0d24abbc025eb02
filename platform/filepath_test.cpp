/*
 * Checks the path helpers, mostly with tables of input and expected text; the failing input is
 * printed with each table mismatch. The text functions need no files, while the MkdirAll test
 * works in a temporary folder that is removed afterwards.
 */
#include "platform/filepath.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::platform {
namespace {

TEST(FilepathTest, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"a/b/", "a/b"},     {"//a//b", "/a/b"},  {"a/./b", "a/b"},
      {"a/b/..", "a"},     {"a/..", "."},      {"/..", "/"},        {"/a/..", "/"},      {"../../a", "../../a"},
      {"a/../../b", "../b"}, {"/a/b/../../..", "/"}, {"./", "."},   {"abc/def/../ghi", "abc/ghi"},
  };
  for (auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(FilepathTest, JoinAndBase) {
  EXPECT_EQ(Join("/home/u", "AppData", "Local"), "/home/u/AppData/Local");
  EXPECT_EQ(Join("", "host"), "host");
  EXPECT_EQ(Join("", ""), "");
  // The raw join is "/a//../b/c/": the doubled slash collapses and ".." then removes "a".
  EXPECT_EQ(Join("/a/", "../b", "c/"), "/b/c");
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/t/run7", "run7"}, {"/t/run7//", "run7"}, {"x", "x"}};
  for (auto& c : cases) EXPECT_EQ(Base(c.in), c.want) << c.in;
  EXPECT_EQ(Dir("/a/b/f.json"), "/a/b");
  EXPECT_EQ(Dir("f.json"), ".");
  EXPECT_EQ(Dir("/f"), "/");
  // The directory part "a/../b/" is itself cleaned, which leaves "b".
  EXPECT_EQ(Dir("a/../b/c"), "b");
}

TEST(FilepathTest, WindowsVolumeName) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(C:\x)", "C:"},
      {"c:", "c:"},
      {R"(\\server\share\x)", R"(\\server\share)"},
      {"//server/share/x", R"(\\server\share)"},
      {R"(\\.\c:\x)", R"(\\.\c:)"},
      {R"(\\?\C:\x)", R"(\\?\C:)"},
      {R"(\\.\UNC\srv\share\x)", R"(\\.\UNC\srv\share)"},
      {R"(\x)", ""},
      {"x", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(WindowsVolumeName(c.in), c.want) << c.in;
}

TEST(FilepathTest, IsBelow) {
  EXPECT_TRUE(IsBelow(R"(C:\dev\tree\build\a.exe)", R"(C:\dev\tree)", '\\'));
  // The root is a text prefix here too, but the next character is "2" and not the separator.
  EXPECT_FALSE(IsBelow(R"(C:\dev\tree2\a.exe)", R"(C:\dev\tree)", '\\'));
  EXPECT_FALSE(IsBelow(R"(C:\dev\tree)", R"(C:\dev\tree)", '\\'));
  EXPECT_TRUE(IsBelow("/src/tree/bin/x", "/src/tree", '/'));
  EXPECT_FALSE(IsBelow("/src/tree/bin/x", "/src/tree", '\\'));
}

TEST(FilepathTest, MkdirAll) {
  platform::testing::TempDir dir;
  // A returned Error tests true on failure, so ASSERT_FALSE asks for success. The trailing slash
  // must not count as one more, empty element.
  ASSERT_FALSE(MkdirAll(dir.Join("a/b/c/"), 0755));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(dir.Join("a/b"), 0755));

  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before MkdirAll meets it.
  std::ofstream(dir.Join("file")) << "x";
  EXPECT_EQ(MkdirAll(dir.Join("file"), 0755).Message(), "mkdir " + dir.Join("file") + ": not a directory");
  // The error names the file that blocks the way, not the path asked for, because it comes from
  // the recursive call that reached "file".
  EXPECT_EQ(MkdirAll(dir.Join("file/sub/x"), 0755).Message(), "mkdir " + dir.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace norvak::platform
