/*
 * Exercises copying into a destination and the helpers beneath it, on real files in scratch
 * folders. Small archives built in memory check the placement rules, the link limit, path
 * splitting and renaming. The last test takes its archives from podman instead, so the same rules
 * are tried on streams the engine itself produced, and it needs that program on the machine.
 * Results are judged by listing the resulting tree and reading files back, or by walking the
 * entries of a renamed stream.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/pkg/archive/archive_testing.h"
#include "common/pkg/archive/extract.h"
#include "common/pkg/archive/tar_reader.h"

namespace norvak::archive {
namespace {

using testing::Dir;
using testing::File;
using testing::MakeTar;
using testing::ScratchDir;
using testing::Tree;

// The archive the engine gives for a container folder "/templates" and for a file "/etc/motd".
std::string folderArchive() {
  return MakeTar({Dir("templates"), File("templates/a.yaml", "a"), Dir("templates/sub"), File("templates/sub/b", "b")});
}
std::string fileArchive() { return MakeTar({File("motd", "hello")}); }

// Each case starts from a fresh scratch folder holding a directory "D" and a file "F" with the
// text "old". The wanted trees therefore list both names even where the copy touches only one of
// them.
TEST(CopyTo, FollowsTheCopyCommandsRules) {
  struct Case {
    const char* what;
    bool srcDir;
    std::string dst;  // relative to the scratch folder; "D" exists as a folder, "F" as a file
    base::Error wantErr;
    std::vector<std::string> wantTree;  // of the scratch folder, on success
  } cases[] = {
      {"folder into an existing folder", true, "D", {},
       {"D", "D/templates", "D/templates/a.yaml", "D/templates/sub", "D/templates/sub/b", "F"}},
      {"folder to a new name", true, "D/new", {}, {"D", "D/new", "D/new/a.yaml", "D/new/sub", "D/new/sub/b", "F"}},
      {"folder onto a file", true, "F", ErrCannotCopyDir, {}},
      {"file onto a file", false, "F", {}, {"D", "F"}},
      {"file into a folder", false, "D", {}, {"D", "D/motd", "F"}},
      {"file to a new name", false, "D/renamed", {}, {"D", "D/renamed", "F"}},
      {"file to a folder that is not there", false, "D/missing/", ErrDirNotExists, {}},
      {"parent is a file", false, "F/x", ErrNotDirectory, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    ASSERT_EQ(::mkdir((scratch / "D").c_str(), 0755), 0);
    testing::WriteFile(scratch / "F", "old");
    // The base name of this path has to match the top entry of the archive, "templates" or "motd",
    // because that is the text the renaming looks for.
    CopyInfo src{c.srcDir ? "/templates" : "/etc/motd", true, c.srcDir, ""};
    base::Error err = CopyTo(httpclient::StringBody(c.srcDir ? folderArchive() : fileArchive()), src, scratch / c.dst);
    if (c.wantErr) {
      // A failed case is judged by its error alone; the tree is not compared.
      EXPECT_TRUE(base::Is(err, c.wantErr)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Tree(scratch.path()), c.wantTree);
    if (!c.srcDir) {
      // Reading the content back shows that "F" was really replaced, since the tree looks the same
      // before and after that case.
      EXPECT_EQ(testing::ReadFile(scratch / (c.dst == "D" ? "D/motd" : c.dst)), "hello");
    }
  }
}

TEST(CopyInfoDestinationPath, FollowsElevenLinksAndNoMore) {
  ScratchDir scratch;
  ASSERT_EQ(::mkdir((scratch / "target").c_str(), 0755), 0);
  // l0 -> l1 -> ... -> l11 -> target: l1 is a chain of 11 links, l0 one of 12.
  for (int i = 0; i < 12; i++) {
    // The targets are bare names, so the chain resolves only if each one is joined to the scratch
    // folder rather than to the working directory.
    std::string to = i == 11 ? "target" : "l" + std::to_string(i + 1);
    ASSERT_EQ(::symlink(to.c_str(), (scratch / ("l" + std::to_string(i))).c_str()), 0);
  }
  // Starting at l1, the eleventh read (n = 10) turns l11 into "target", and the loop ends because
  // that is a directory.
  auto eleven = CopyInfoDestinationPath(scratch / "l1");
  ASSERT_TRUE(eleven.ok()) << eleven.error().Message();
  EXPECT_EQ(eleven->Path, scratch / "target");
  EXPECT_TRUE(eleven->Exists);
  EXPECT_TRUE(eleven->IsDir);
  // Starting at l0, eleven reads only get as far as l11, still a link, so the next round fails.
  // The message names the path that was given, not the link reached.
  auto twelve = CopyInfoDestinationPath(scratch / "l0");
  ASSERT_FALSE(twelve.ok());
  EXPECT_EQ(twelve.error().Message(), "too many symlinks in " + (scratch / "l0"));

  auto missingParent = CopyInfoDestinationPath(scratch / "nope/x");
  ASSERT_FALSE(missingParent.ok());
  // The missing destination alone would be accepted; this ENOENT comes from looking up its parent
  // "nope".
  EXPECT_EQ(base::ErrnoOf(missingParent.error()), ENOENT);
}

// The trailing separator is lost but the trailing "." survives, and a name directly below the root
// keeps "/" as its directory.
TEST(SplitPathDirEntry, KeepsATrailingDot) {
  EXPECT_EQ(SplitPathDirEntry("a/b/"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(SplitPathDirEntry("a/b/."), (std::pair<std::string, std::string>{"a/b", "."}));
  EXPECT_EQ(SplitPathDirEntry("/x"), (std::pair<std::string, std::string>{"/", "x"}));
}

}  // namespace
}  // namespace norvak::archive

namespace norvak::archive {
namespace {

// Gathers the name and link target of each entry without reading any content. Any end other than
// ErrEOF is recorded as a test failure, yet the names found so far are still returned.
std::vector<std::pair<std::string, std::string>> Names(httpclient::ReadCloser& tar) {
  std::vector<std::pair<std::string, std::string>> out;
  TarReader tr(tar);
  for (;;) {
    auto h = tr.Next();
    if (!h.ok()) {
      EXPECT_TRUE(base::Is(h.error(), base::ErrEOF)) << h.error().Message();
      break;
    }
    out.emplace_back(h->name, h->linkname);
  }
  return out;
}

TEST(RebaseArchiveEntries, RenamesEntriesAndHardLinkTargets) {
  const std::string tar =
      testing::MakeTar({testing::Dir("templates"), testing::File("templates/a", "a"),
                        testing::Link(kTypeLink, "templates/h", "templates/a"),
                        testing::Link(kTypeSymlink, "templates/s", "templates/a")});
  auto rebased = RebaseArchiveEntries(httpclient::StringBody(tar), "templates", "out");
  // The hard link's target becomes "out/a" along with the entry it refers to, while the symbolic
  // link still says "templates/a".
  EXPECT_EQ(Names(*rebased), (std::vector<std::pair<std::string, std::string>>{
                                 {"out/", ""}, {"out/a", ""}, {"out/h", "out/a"}, {"out/s", "templates/a"}}));
  EXPECT_FALSE(rebased->Close());

  // The lone separator is turned into an empty old base, which matches at position 0 of each name,
  // so "templates/" becomes "top/templates/".
  auto rooted = RebaseArchiveEntries(httpclient::StringBody(tar), "/", "top/");
  EXPECT_EQ(Names(*rooted).front().first, "top/templates/");
  EXPECT_FALSE(rooted->Close());

  // A reader that stops early ends the task that writes.
  std::string big = testing::MakeTar({testing::File("templates/big", std::string(4 << 20, 'b'))});
  // Only up to 1024 of more than four million bytes are read before closing, so the writer still
  // has data left. Close must return without an error all the same.
  auto early = RebaseArchiveEntries(httpclient::StringBody(big), "templates", "x");
  char buf[1024];
  ASSERT_TRUE(early->Read(buf, sizeof buf).ok());
  EXPECT_FALSE(early->Close());

  // A source that is not a tar stream is the reader's error.
  auto bad = RebaseArchiveEntries(httpclient::StringBody(std::string(600, 'x')), "a", "b");
  EXPECT_FALSE(httpclient::ReadAll(*bad).ok());
}

}  // namespace
}  // namespace norvak::archive

namespace norvak::archive {
namespace {

// The archives the engine itself gives for a container's folder and file (podman's copy out,
// of a container created from an imported image), copied with the copy command's rules.
TEST(CopyTo, ArchivesOfTheEngine) {
  ScratchDir scratch;
  // Storage and run state live below the scratch folder, which keeps the test apart from any
  // containers the user has.
  const std::string podman = "podman --root " + (scratch / "root") + " --runroot " + (scratch / "run");
  testing::WriteFile(scratch / "containers.conf",
                     "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
  const std::string env = "export CONTAINERS_CONF=" + (scratch / "containers.conf") + "; ";
  testing::Shell(env + "set -e; cd " + scratch.path() +
                 "; mkdir -p rootfs/templates/sub; echo a > rootfs/templates/a.yaml; echo b > rootfs/templates/sub/b;"
                 "ln -s a.yaml rootfs/templates/l; tar -C rootfs -cf rootfs.tar .;" + podman +
                 " import -q rootfs.tar localhost/archive-test:1 >/dev/null; " + podman +
                 " create --name src localhost/archive-test:1 /none >/dev/null; " + podman +
                 " cp src:/templates - > folder.tar; " + podman + " cp src:/templates/a.yaml - > file.tar");
  // Clean-up comes before the first assertion, so a failing copy cannot skip it; the tar files
  // already saved are all that is needed from here on. The final "true" hides a failure of the
  // clean-up itself.
  testing::Shell(env + podman + " rm -f src >/dev/null; " + podman + " system reset -f >/dev/null 2>&1; true");
  ASSERT_EQ(::mkdir((scratch / "D").c_str(), 0755), 0);
  const CopyInfo folder{"/templates", true, true, ""}, file{"/templates/a.yaml", true, false, ""};
  ASSERT_FALSE(CopyTo(httpclient::StringBody(testing::ReadFile(scratch / "folder.tar")), folder, scratch / "D"));
  // "D/new" does not exist yet, so the folder takes that name, whereas the copy before it landed
  // in "D/templates". The tar file is read again because a copy uses up its stream.
  ASSERT_FALSE(CopyTo(httpclient::StringBody(testing::ReadFile(scratch / "folder.tar")), folder, scratch / "D/new"));
  ASSERT_FALSE(CopyTo(httpclient::StringBody(testing::ReadFile(scratch / "file.tar")), file, scratch / "D/renamed"));
  EXPECT_EQ(Tree(scratch / "D"), (std::vector<std::string>{"new", "new/a.yaml", "new/l", "new/sub", "new/sub/b", "renamed",
                                                            "templates", "templates/a.yaml", "templates/l",
                                                            "templates/sub", "templates/sub/b"}));
  EXPECT_EQ(testing::ReadFile(scratch / "D/new/sub/b"), "b\n");
  EXPECT_EQ(testing::ReadFile(scratch / "D/renamed"), "a\n");
  // readlink adds no terminating zero, so the buffer is zeroed and one byte is held back for it.
  char link[64] = {};
  ASSERT_GT(::readlink((scratch / "D/templates/l").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "a.yaml");
}

}  // namespace
}  // namespace norvak::archive
