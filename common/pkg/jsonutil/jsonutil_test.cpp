/*
 * Checks the JSON file helpers against real files in temporary folders. Expected bytes mostly come
 * from Marshal, whose own output the first test pins to literal text, so a format change shows up
 * there first. The conditional write is judged by inode, mode and content together. An error
 * object is true when it holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "common/pkg/jsonutil/jsonutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::jsonutil {
namespace {

using platform::testing::TempDir;

// Inner has no JSON tags, so its member is written under its own name, "N", while Outer's tags
// turn Name and In into "name" and "in".
struct Inner {
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (N))
struct Outer {
  std::string Name;
  Inner In;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Name, In))
NORVAK_TAGS(Outer, {"Name", R"(json:"name")"}, {"In", R"(json:"in")"})

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonutilTest, MarshalIsIndentedWithTrailingLineBreak) {
  EXPECT_EQ(Marshal(std::map<std::string, int>{}).value_or("?"), "{}\n");
  EXPECT_EQ(Marshal(Outer{"x", {3}}).value_or("?"), "{\n  \"name\": \"x\",\n  \"in\": {\n    \"N\": 3\n  }\n}\n");
  std::ostringstream out;
  ASSERT_FALSE(Write(out, Outer{"x", {3}}));
  EXPECT_EQ(out.str(), *Marshal(Outer{"x", {3}}));
}

TEST(JsonutilTest, WriteFileCreatesFoldersAndReadsBack) {
  TempDir dir;
  std::string path = dir.Join("a/b/settings.json");
  ASSERT_FALSE(WriteFile(path, Outer{"x", {3}}, 0600));
  EXPECT_EQ(Slurp(path), *Marshal(Outer{"x", {3}}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~::umask(::umask(0)));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Starts with an empty name and 0, so the values checked below can only have come from the file.
  Outer back;
  ASSERT_FALSE(ReadFile(path, back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.In.N, 3);
}

// A file is replaced unless it already holds the very bytes and mode; replacing gives it a
// new inode, which tells the two apart. A link is written through, as WriteBytes does.
TEST(JsonutilTest, WriteFileIfChangedLeavesOnlyIdenticalFilesAlone) {
  // The exact bytes the conditional write below produces from the same value, so a prepared file
  // differs from them only where its case says so.
  const std::string want = *Marshal(Outer{"x", {3}});
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    bool replaced;
  };
  const Case cases[] = {
      {"same bytes and mode", [&](const std::string& p) { ASSERT_FALSE(WriteBytes(p, want, 0644)); }, false},
      {"missing", [](const std::string&) {}, true},
      {"other bytes of the same length",
       [&](const std::string& p) { ASSERT_FALSE(WriteBytes(p, std::string(want.size(), ' '), 0644)); }, true},
      {"a prefix", [&](const std::string& p) { ASSERT_FALSE(WriteBytes(p, want.substr(1), 0644)); }, true},
      {"other mode", [&](const std::string& p) { ASSERT_FALSE(WriteBytes(p, want, 0600)); }, true},
      {"a link to the same bytes",
       [&](const std::string& p) {
         ASSERT_FALSE(WriteBytes(p + ".target", want, 0644));
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's file or link from being found by the next.
    TempDir dir;
    const std::string path = dir.Join("f.json");
    c.prepare(path);
    struct stat before {};
    // stat follows links, so for the link case the inode compared is that of the file the path
    // leads to, not of the link.
    const bool existed = ::stat(path.c_str(), &before) == 0;
    ASSERT_FALSE(WriteFileIfChanged(path, Outer{"x", {3}}, 0644)) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << c.name;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_mode & 0777, 0644u) << c.name;
    EXPECT_EQ(Slurp(path), want) << c.name;
    // With no earlier file there is no inode to compare, so a missing file counts as replaced.
    EXPECT_EQ(!existed || after.st_ino != before.st_ino, c.replaced) << c.name;
  }
}

TEST(JsonutilTest, WriteFileFailures) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the byte is on file before the
  // write. A regular file now stands where a folder is needed, which makes creating the parents
  // fail.
  std::ofstream(dir.Join("plain")) << "x";
  base::Error err = WriteFile(dir.Join("plain/sub/f.json"), Outer{}, 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("saving JSON: ", 0), 0u) << err.Message();
  EXPECT_EQ(Slurp(dir.Join("plain")), "x");
}

TEST(JsonutilTest, ReadFileCases) {
  TempDir dir;
  Outer out;
  base::Error err = ReadFile(dir.Join("missing.json"), out);
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();

  // Decoding stops after the first object, so neither the second one nor the text that is not JSON
  // causes an error.
  std::ofstream(dir.Join("two.json")) << R"({"name":"first","extra":1} {"name":"second"} trailing junk)";
  ASSERT_FALSE(ReadFile(dir.Join("two.json"), out));
  EXPECT_EQ(out.Name, "first");

  std::ofstream(dir.Join("empty.json")).flush();
  err = ReadFile(dir.Join("empty.json"), out);
  EXPECT_EQ(err.Message(), "parsing JSON: EOF");

  // Valid JSON of the wrong type, a number for a string member, must fail with the same prefix as
  // broken text.
  std::ofstream(dir.Join("bad.json")) << R"({"name": 5})";
  err = ReadFile(dir.Join("bad.json"), out);
  EXPECT_EQ(err.Message().rfind("parsing JSON: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace norvak::jsonutil
