/*
 * Packs small tar archives, unpacks them with Untar into scratch folders and checks what then
 * stands on disk: names, contents, modes, times and link counts. The table-driven tests rebuild
 * the same starting tree for each case, so that no case sees what an earlier one left. Extract
 * feeds a whole archive as one string body, while Trickle feeds it in small uneven pieces with
 * empty reads between them. In the tables the tree is compared after a refusal as well as after a
 * success.
 */
#include "common/pkg/archive/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "common/pkg/archive/archive_testing.h"

namespace norvak::archive {
namespace {

using testing::Device;
using testing::Dir;
using testing::Entry;
using testing::File;
using testing::Link;
using testing::MakeTar;
using testing::ScratchDir;
using testing::Tree;

// options is a copy owned by this call, so the pointer handed to Untar stays valid until it
// returns.
base::Error Extract(const std::string& tar, const std::string& dest, TarOptions options = {}) {
  return Untar(httpclient::StringBody(tar), dest, &options);
}

// Whatever a hostile archive holds, nothing outside the destination is made, changed or
// removed: the folder beside it, with a file and a link into it already standing in the
// destination, stays as it was.
TEST(Unpack, HostileArchivesWriteNothingOutside) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string wantErr;  // empty: success
    bool breakout = false;
  } cases[] = {
      {"dot-dot name", {File("../escaped", "x")}, "\"../escaped\" is outside of", true},
      {"dot-dot alone", {Dir("..")}, "\"..\" is outside of", true},
      {"dot-dot folded inside", {File("a/../../escaped", "x")}, "\"../escaped\" is outside of", true},
      {"absolute name lands inside", {File("/abs/file", "x")}, ""},
      {"symlink out", {Link(kTypeSymlink, "l", "../../outside")}, "invalid symlink", true},
      {"absolute symlink then a file through it", {Link(kTypeSymlink, "l", "/"), File("l/tmp/escaped", "x")},
       "is outside of", true},
      {"file through a link already there", {File("pre/escaped", "x")}, "is outside of", true},
      {"folder through a link already there", {Dir("pre/sub")}, "is outside of", true},
      {"hard link out", {Link(kTypeLink, "h", "../outside/secret")}, "invalid hardlink", true},
      {"hard link through a link already there", {Link(kTypeLink, "h", "pre/secret")}, "invalid hardlink", true},
      {"hard link through an absolute link", {Link(kTypeSymlink, "s", "/tmp"), Link(kTypeLink, "h", "s/x")},
       "invalid hardlink", true},
      {"character device", {Device(kTypeChar, "null")}, ""},
      {"block device", {Device(kTypeBlock, "disk")}, ""},
      {"link replaced, not its target", {File("pre", "replaced")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string outside = scratch / "outside", dest = scratch / "dest";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    testing::WriteFile(outside + "/secret", "secret");
    // "pre" is an absolute link to the folder beside dest, so an entry such as "pre/escaped" would
    // land in outside if the link were followed.
    ASSERT_EQ(::symlink(outside.c_str(), (dest + "/pre").c_str()), 0);
    const auto before = Tree(scratch.path());

    base::Error err = Extract(MakeTar(c.entries), dest);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.wantErr), std::string::npos) << err.Message();
      EXPECT_EQ(IsBreakoutError(err), c.breakout) << err.Message();
    }
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"secret"});
    EXPECT_EQ(testing::ReadFile(outside + "/secret"), "secret");
    struct stat st;
    ASSERT_EQ(::stat((outside + "/secret").c_str(), &st), 0);
    // A hard link made in dest would change neither the name nor the content of secret; only a
    // link count of 2 would show it.
    EXPECT_EQ(st.st_nlink, 1u);
    for (const auto& p : Tree(scratch.path())) {
      if (p.starts_with("dest")) continue;
      EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << "made outside: " << p;
    }
    EXPECT_EQ(::access((scratch.path() + "/escaped").c_str(), F_OK), -1);
    // The case that links l to "/" aims at /tmp/escaped, which the listing of the scratch folder
    // does not cover.
    EXPECT_EQ(::access("/tmp/escaped", F_OK), -1);
  }
}

}  // namespace
}  // namespace norvak::archive

namespace norvak::archive {
namespace {

// lstat gives the time of a link itself, not of its target. After a failed call the zeroed st
// yields time 0, with the failure already recorded.
struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

TEST(Unpack, EntriesAndTheirMetadata) {
  ScratchDir scratch;
  const std::string dest = scratch / "d";
  Entry old = File("dir/old", "before 1970");
  old.header.mtime = -86400;
  Entry dir = Dir("dir", 0750);
  dir.header.mtime = 1000000000;
  // No entries are given for deep and deep/er, so the unpacking has to make these parents itself.
  // The 04000 bit in the mode is there to be dropped.
  Entry script = File("deep/er/run.sh", "#!/bin/sh\n", 04755);
  // The hard link comes after dir/old because it needs its target on disk. That target is named
  // from the archive's root, while the symlink's "old" is read from the link's own folder.
  ASSERT_FALSE(Extract(MakeTar({dir, old, script, Link(kTypeLink, "dir/hard", "dir/old"),
                                Link(kTypeSymlink, "dir/sym", "old"), Entry{TarHeader{.name = "fifo", .mode = 0600,
                                                                                      .typeflag = kTypeFifo}, ""}}),
                       dest));
  EXPECT_EQ(Tree(dest), (std::vector<std::string>{"deep", "deep/er", "deep/er/run.sh", "dir", "dir/hard", "dir/old",
                                                   "dir/sym", "fifo"}));
  // A time before the epoch becomes the epoch; a folder keeps its archive time although
  // files were written into it afterwards.
  EXPECT_EQ(MTime(dest + "/dir/old").tv_sec, 0);
  EXPECT_EQ(MTime(dest + "/dir").tv_sec, 1000000000);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/deep/er/run.sh").c_str(), &st), 0);
  // The mask 07777 keeps the set-ID and sticky bits in view; with 0777 a surviving 04755 would
  // pass as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "never set-user-ID";
  ASSERT_EQ(::stat((dest + "/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dest + "/dir/hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::lstat((dest + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(Unpack, RefusalsAndSkips) {
  struct Case {
    const char* what;
    std::string tar;
    // The pattern "skip" drops "skipped" as well as "skip/me", so it is matched against the start
    // of the text and not against whole path parts. In the owner case the map covers container IDs
    // 1 to 10, which leaves 0 without a host ID.
    TarOptions options;
    std::string wantErr;  // empty: success
    // Compared after a refusal too: the three refused archives must leave keep, x and x/in
    // standing.
    std::vector<std::string> wantTree;
  } cases[] = {
      {"file over a folder", MakeTar({File("x", "1")}), {.NoOverwriteDirNonDir = true},
       "cannot overwrite directory \"DEST/x\" with non-directory \"DEST\"", {"keep", "x", "x/in"}},
      {"folder over a file", MakeTar({Dir("keep")}), {.NoOverwriteDirNonDir = true},
       "cannot overwrite non-directory \"DEST/keep\" with directory \"DEST\"", {"keep", "x", "x/in"}},
      {"file over a folder replaces it", MakeTar({File("x", "1")}), {}, "", {"keep", "x"}},
      {"folders merge", MakeTar({Dir("x"), File("x/new", "n")}), {}, "", {"keep", "x", "x/in", "x/new"}},
      {"destination itself is kept", MakeTar({Dir("."), File("./a", "a")}), {}, "", {"a", "keep", "x", "x/in"}},
      {"excluded by prefix", MakeTar({File("skip/me", "1"), File("skipped", "1"), File("kept", "1")}),
       {.ExcludePatterns = {"skip"}}, "", {"keep", "kept", "x", "x/in"}},
      {"owner that cannot be mapped", MakeTar({File("u", "1")}),
       {.IDMap = {{{.ContainerID = 1, .HostID = 100000, .Size = 10}}, {}}},
       "Container ID 0 cannot be mapped to a host ID", {"keep", "x", "x/in"}},
      // A contiguous file is a regular file, as GNU tar reads it.
      {"contiguous file", testing::WithTypeflag(MakeTar({File("cont", "c")}), '7'), {}, "", {"cont", "keep", "x", "x/in"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string dest = scratch / "d";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dest + "/x").c_str(), 0755), 0);
    testing::WriteFile(dest + "/x/in", "in");
    testing::WriteFile(dest + "/keep", "keep");
    base::Error err = Extract(c.tar, dest, c.options);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      std::string want = c.wantErr;
      // A message may name dest twice, so each "DEST" is replaced in turn. The search starts again
      // from the front, which relies on the scratch path holding no "DEST" itself.
      for (auto at = want.find("DEST"); at != std::string::npos; at = want.find("DEST")) want.replace(at, 4, dest);
      EXPECT_EQ(err.Message(), want);
    }
    EXPECT_EQ(Tree(dest), c.wantTree);
  }
}

TEST(Unpack, HeadersWithoutEntries) {
  ScratchDir scratch;
  // GNU tar writes a pax global header for this option; it makes no entry.
  testing::Shell("cd " + scratch.path() + " && tar --format=pax --pax-option=globexthdr.name=g,comment=x -cf g.tar -T /dev/null");
  EXPECT_FALSE(Extract(testing::ReadFile(scratch / "g.tar"), scratch / "d"));
  EXPECT_EQ(Tree(scratch / "d"), std::vector<std::string>{});
  EXPECT_FALSE(Extract("", scratch / "e"));
  // 1024 zero bytes are two empty 512-byte blocks, the end mark of a tar archive, so this is a
  // complete archive without entries.
  EXPECT_FALSE(Extract(std::string(1024, '\0'), scratch / "f"));
  // 700 bytes fill one whole block, which is no valid header, and part of a second.
  EXPECT_TRUE(Extract(std::string(700, 'x'), scratch / "g"));
}

}  // namespace
}  // namespace norvak::archive

namespace norvak::archive {
namespace {

// A body that answers every other read with no bytes, as a stream may between two pieces.
class Trickle : public httpclient::ReadCloser {
 public:
  explicit Trickle(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // empty_ flips on each call: the first read is empty, the second brings data, and the end too
    // is preceded by an empty read.
    if ((empty_ = !empty_)) return size_t{0};
    if (pos_ == data_.size()) return base::ErrEOF;
    // 700 is no multiple of the 512-byte tar block, so pieces end in the middle of headers and
    // contents: the first can hold one block and 188 bytes of the next.
    size_t k = std::min({n, data_.size() - pos_, size_t{700}});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool empty_ = false;
};

TEST(Unpack, EmptyReadsAreNotTheEnd) {
  ScratchDir scratch;
  const std::string content(5000, 'c');
  const std::string tar = MakeTar({File("a", content), File("b", "b")});
  ASSERT_FALSE(Untar(std::make_shared<Trickle>(tar), scratch / "d", nullptr));
  // An empty body unpacks without error, so taking an empty read for the end could still pass the
  // check above; the contents read back prove that the archive was read through.
  EXPECT_EQ(testing::ReadFile(scratch / "d/a"), content);
  EXPECT_EQ(testing::ReadFile(scratch / "d/b"), "b");
  // The same through the decoders built in.
  ::setenv("TAVRO_DISABLE_PIGZ", "1", 1);
  testing::WriteFile(scratch / "t.tar", tar);
  testing::Shell("cd " + scratch.path() + " && gzip -k t.tar && bzip2 -k t.tar && zstd -q t.tar");
  for (const char* file : {"t.tar.gz", "t.tar.bz2", "t.tar.zst"}) {
    SCOPED_TRACE(file);
    const std::string dest = scratch / (std::string("out-") + file);
    base::Error err = Untar(std::make_shared<Trickle>(testing::ReadFile(scratch / file)), dest, nullptr);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(testing::ReadFile(dest + "/a"), content);
  }
  ::unsetenv("TAVRO_DISABLE_PIGZ");
}

}  // namespace
}  // namespace norvak::archive
