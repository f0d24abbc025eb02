/*
 * Archives a small folder with TarWithOptions and lets the system's tar list the result, so the
 * stream is judged by an independent reader. Listing reads the body to its end, stores it in the
 * scratch folder and reduces tar's lines to mode, owner and name for comparison. Other tests cover
 * compression, errors before the stream starts, a reader that stops early, and the mapping of IDs
 * between host and container.
 */
#include "common/pkg/archive/folder_tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/archive/archive_testing.h"

namespace norvak::archive {
namespace {

using testing::ScratchDir;

// A folder holding a, sub/b and a read-only r, with a time of 12:00:00.7.
class FolderTar : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = scratch_ / "src";
    testing::Shell("set -e; mkdir -p " + src_ + "/sub; cd " + src_ +
                   "; echo a > a; echo b > sub/b; echo r > r; chmod 0444 r; chmod 0700 sub;"
                   "touch -d '2020-01-02 12:00:00.7' a");
  }

  // The archive's lines as tar -tv lists them: mode, owner, name (and link).
  std::vector<std::string> Listing(const std::string& source, TarOptions options, const char* flags = "-tvf") {
    auto body = TarWithOptions(source, std::move(options));
    EXPECT_TRUE(body.ok()) << body.error().Message();
    // The expectation above does not end the function, and a failed result has no body to read.
    if (!body.ok()) return {};
    auto all = httpclient::ReadAll(**body);
    EXPECT_TRUE(all.ok());
    EXPECT_FALSE((*body)->Close());
    // Each call overwrites this file, so afterwards it holds the archive of the latest call.
    const std::string file = scratch_ / "out.tar";
    testing::WriteFile(file, *all);
    std::vector<std::string> out;
    for (const auto& line : base::Split(testing::Shell(std::string("tar ") + flags + " " + file), "\n")) {
      if (line.empty()) continue;
      // The fields are mode, owner, size, date, time and name; 2 to 4 are dropped because they are
      // not compared here. For a link, the fields from 6 on are "->" and its target.
      auto f = base::Fields(line);
      std::string entry = f[0] + " " + f[1] + " " + f[5];
      for (size_t i = 6; i < f.size(); i++) entry += " " + f[i];
      out.push_back(entry);
    }
    return out;
  }

  ScratchDir scratch_;
  std::string src_;
};

TEST_F(FolderTar, NamesModesAndOwners) {
  // Permissions are (mode & 0755) | 0111: sub is 0700.
  EXPECT_EQ(Listing(src_, {}), (std::vector<std::string>{"-rwxr-xr-x 0/0 a", "-r-xr-xr-x 0/0 r",
                                                          "drwx--x--x 0/0 sub/", "-rwxr-xr-x 0/0 sub/b"}));
  ::chmod(src_.c_str(), 0777);
  ::chmod((src_ + "/sub").c_str(), 0755);
  // The source was set to 0777 above, and its own entry shows 0755: write for group and others is
  // masked out.
  EXPECT_EQ(Listing(src_, {.IncludeSourceDir = true}),
            (std::vector<std::string>{"drwxr-xr-x 0/0 ./", "-rwxr-xr-x 0/0 ./a", "-r-xr-xr-x 0/0 ./r",
                                      "drwxr-xr-x 0/0 ./sub/", "-rwxr-xr-x 0/0 ./sub/b"}));
  EXPECT_EQ(Listing(src_ + "/a", {}), std::vector<std::string>{"-rwxr-xr-x 0/0 a"});
  EXPECT_EQ(Listing(src_, {.ChownOpts = Identity{7, 8, ""}})[0], "-rwxr-xr-x 7/8 a");
  // The maps alone would give 0/5; 0/0 shows that ChownOpts has the last word.
  EXPECT_EQ(Listing(src_, {.IDMap = {{{0, 0, 1}}, {{5, 0, 1}}}, .ChownOpts = Identity{0, 0, ""}})[0],
            "-rwxr-xr-x 0/0 a");
  // Host ID 0 is the first of each range, so it becomes 100 and 200.
  EXPECT_EQ(Listing(src_, {.IDMap = {{{100, 0, 10}}, {{200, 0, 10}}}})[0], "-rwxr-xr-x 100/200 a");
  // Whole seconds.
  testing::Shell("cd " + scratch_.path() + " && mkdir t && tar -C t -xf out.tar");
  auto body = TarWithOptions(src_, {.IncludeFiles = {"a"}});
  ASSERT_TRUE(body.ok());
  testing::WriteFile(scratch_ / "a.tar", *httpclient::ReadAll(**body));
  // The file's time ends in .7, and --full-time would print a fraction if the archive held one.
  EXPECT_EQ(testing::Shell("tar --full-time -tvf " + (scratch_ / "a.tar") + " | awk '{print $5}'"), "12:00:00\n");
  // A link keeps its text.
  ASSERT_EQ(::symlink("../elsewhere", (src_ + "/l").c_str()), 0);
  EXPECT_EQ(Listing(src_, {.IncludeFiles = {"l"}}), std::vector<std::string>{"lrwxr-xr-x 0/0 l -> ../elsewhere"});
}

TEST_F(FolderTar, IncludesExclusionsAndRebasing) {
  struct Case {
    const char* what;
    TarOptions options;
    // In archive order: includes in the order given, and the entries of a folder sorted by name.
    std::vector<std::string> want;  // names
  } cases[] = {
      {"excluded folder", {.ExcludePatterns = {"sub"}}, {"a", "r"}},
      {"taken back below it", {.ExcludePatterns = {"sub", "!sub/b"}}, {"a", "r", "sub/b"}},
      {"an include is never excluded", {.IncludeFiles = {"sub"}, .ExcludePatterns = {"sub"}}, {"sub/"}},
      {"overlapping includes", {.IncludeFiles = {"sub", "sub/b", "a"}}, {"sub/", "sub/b", "a"}},
      {"rebased include", {.IncludeFiles = {"sub"}, .RebaseNames = {{"sub", "new"}}}, {"new/", "new/b"}},
      {"wildcards", {.ExcludePatterns = {"*/b", "r"}}, {"a", "sub/"}},
      {"missing include", {.IncludeFiles = {"nothing", "a"}}, {"a"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    // Takes the text after the last blank, which is enough as no name here holds one.
    for (const auto& line : Listing(src_, c.options)) names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, c.want);
  }
  // A missing source is no error for the caller: the stream is a valid archive without entries.
  EXPECT_EQ(Listing(scratch_ / "missing", {}), std::vector<std::string>{});
}

TEST_F(FolderTar, CompressionAndErrors) {
  EXPECT_EQ(Listing(src_, {.Compression = Compression::Gzip}, "-tzvf").size(), 4u);
  // The value 9 is outside the enum, so its message ends after the blank with no format name.
  for (auto [c, ext] : {std::pair{Compression::Bzip2, "tar.bz2"}, {Compression::Xz, "tar.xz"},
                        {Compression::Zstd, "tar.zst"}, {static_cast<Compression>(9), ""}}) {
    auto body = TarWithOptions(src_, {.Compression = c});
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().Message(), std::string("Unsupported compression format ") + ext);
  }
  // The pattern is refused before a body exists, so nothing has to be read or closed.
  auto bad = TarWithOptions(src_, {.ExcludePatterns = {"["}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "syntax error in pattern");
  // A reader that goes away early stops the walk.
  testing::Shell("head -c 8000000 /dev/zero > " + src_ + "/big");
  auto body = TarWithOptions(src_, {});
  ASSERT_TRUE(body.ok());
  char buf[512];
  // 8,000,000 bytes are far more than the 1 MiB the stream holds for its reader, so the writer
  // still has work left when Close comes.
  ASSERT_TRUE((*body)->Read(buf, sizeof buf).ok());
  EXPECT_FALSE((*body)->Close());
}

TEST(IdentityMapping, ToContainerAndToHost) {
  // Container IDs 0 to 65535 stand for host IDs 1000 to 66535.
  IdentityMapping m{{{0, 1000, 65536}}, {{0, 1000, 65536}}};
  auto c = m.ToContainer({1000, 1000, ""});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->UID, 0);
  // 999 is one below the first mapped host ID.
  auto bad = m.ToContainer({999, 1000, ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Host ID 999 cannot be mapped to a container ID");
  auto h = m.ToHost({5, 6, ""});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->UID, 1005);
  EXPECT_EQ(h->GID, 1006);
  auto root = GetRootUIDGID(m.UIDMaps, m.GIDMaps);
  EXPECT_EQ(*root, (std::pair{1000, 1000}));
  // The map begins at container ID 1, so root has no host ID.
  EXPECT_EQ(GetRootUIDGID({{1, 0, 1}}, {}).error().Message(), "Container ID 0 cannot be mapped to a host ID");
}

}  // namespace
}  // namespace norvak::archive
