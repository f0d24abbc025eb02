// Archives that GNU tar made of hostile trees, read for a volume and unpacked again by GNU tar
// as root, as the import's helper unpacks them.
#include "common/cmd/corehost/internal/volumebackup/importarchive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/strings.h"
#include "platform/env_testing.h"

namespace norvak::corehost::volumebackup {
namespace {

namespace fs = std::filesystem;

// ASSERT_FALSE returns from this function only: a failing program is recorded with its output, but
// the calling test goes on.
void run(const std::string& prog, std::vector<std::string> args) {
  base::Command c(prog, std::move(args));
  auto [out, err] = c.CombinedOutput();
  ASSERT_FALSE(err) << prog << ": " << err.Message() << "\n" << out;
}

// Carries a tree through the whole import: a test builds it under src_, tar packs it, clean()
// passes the archive through CleanImportArchive, and tar unpacks the result into dest_, where the
// test looks at what landed.
class ImportArchiveTest : public ::testing::Test {
 protected:
  // Cleans the archive into clean.tar and unpacks that as the helper does.
  base::Result<std::vector<std::string>> clean(const std::string& archive, bool unpack = true) {
    const std::string out = dir_.path() + "/clean.tar";
    // O_TRUNC lets one test clean several archives in turn without the tail of a longer earlier
    // one staying behind.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    auto left = CleanImportArchive(archive, fd, "");
    ::close(fd);
    // A failed cleaning may have left half an archive, so there is nothing to unpack then.
    if (left.ok() && unpack) run("tar", {"-xf", out, "-C", dest_});
    return left;
  }
  void SetUp() override {
    // A skip here also keeps the test body from running, so no test sees src_ and dest_ while they
    // are still empty.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: devices, owners and set-ID bits";
    src_ = dir_.path() + "/src";
    dest_ = dir_.path() + "/dest";
    fs::create_directories(src_);
    fs::create_directories(dest_);
  }
  void file(const std::string& name, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(src_ + "/" + name).parent_path());
    std::ofstream(src_ + "/" + name) << text;
    // The stream creates the file with default permissions cut down by the umask, so the wanted
    // mode, set-ID bits included, is set explicitly afterwards.
    ASSERT_EQ(::chmod((src_ + "/" + name).c_str(), mode), 0);
  }
  // The target is stored as given and not looked up, so it may dangle or point outside the tree.
  void link(const std::string& name, const std::string& target) {
    fs::create_directories(fs::path(src_ + "/" + name).parent_path());
    fs::create_symlink(target, src_ + "/" + name);
  }
  // Archives the tree (with tar's extra arguments), cleans it and unpacks what is left.
  std::vector<std::string> importTree(const std::string& compress, std::vector<std::string> members = {"."}) {
    const std::string archive = dir_.path() + "/in.tar" + compress;
    // With -a tar picks the compression from the suffix: ".gz" makes a gzip archive of in.tar.gz,
    // and an empty suffix a plain in.tar.
    std::vector<std::string> args = {"-C", src_, "-caf", archive};
    args.insert(args.end(), members.begin(), members.end());
    run("tar", args);
    auto left = clean(archive);
    EXPECT_TRUE(left.ok()) << left.error().Message();
    return left.ok() ? *left : std::vector<std::string>{};
  }
  std::string in(const std::string& name) { return dest_ + "/" + name; }
  // lstat looks at the name itself, so a symbolic link that landed is seen even when its target
  // does not exist.
  bool exists(const std::string& name) {
    struct stat st;
    return ::lstat(in(name).c_str(), &st) == 0;
  }
  // Returns the type bits along with the permissions: callers mask with 07777 or ask S_ISLNK and
  // the like. A missing name is recorded as a failure and gives 0.
  mode_t modeOf(const std::string& name) {
    struct stat st{};
    EXPECT_EQ(::lstat(in(name).c_str(), &st), 0) << name;
    return st.st_mode;
  }

  platform::testing::TempDir dir_;
  std::string src_, dest_;
};

TEST_F(ImportArchiveTest, NoDeviceNoSetIDBitAndNoLinkOutOfTheVolumeLands) {
  ASSERT_EQ(::mknod((src_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((src_ + "/disk").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
  file("bin/su", "#!/bin/sh\n", 04755);
  file("bin/sg", "#!/bin/sh\n", 02755);
  link("etc", "/etc");
  link("up", "../../../etc/shadow");
  // The link lies two folders deep, so two ".." reach the volume's root and the third leaves it.
  link("deep/er/up", "../../../x");
  // Each stays inside by itself; through "a/here", which is "a", the last climbs out.
  fs::create_directories(src_ + "/a");
  link("a/here", ".");
  // As plain text the path would end at the root. As a walk, a/here leads back to a, the first
  // ".." reaches the root and the second goes above it.
  link("climb", "a/here/../..");
  // Hard links and names with ".." that climb out, as tar writes them with -P.
  fs::create_directories(dir_.path() + "/outside");
  std::ofstream(dir_.path() + "/outside/secret") << "not the volume's";
  fs::create_hard_link(dir_.path() + "/outside/secret", src_ + "/hard");
  const std::string archive = dir_.path() + "/in.tar";
  // The outside file is named first, so tar stores its data under that name and writes ./hard as a
  // hard link to it, a target with no place in the volume.
  run("tar", {"-C", src_, "-P", "-cf", archive, "../outside/secret", "."});
  auto left = clean(archive);
  ASSERT_TRUE(left.ok()) << left.error().Message();

  for (const char* gone : {"null", "disk", "etc", "up", "deep/er/up", "climb", "hard"}) EXPECT_FALSE(exists(gone)) << gone;
  // Only the set-ID bits are taken away: 04755 and 02755 both become 0755.
  EXPECT_EQ(modeOf("bin/su") & 07777, 0755u);
  EXPECT_EQ(modeOf("bin/sg") & 07777, 0755u);
  // Dropping climb must not cost the harmless link it passes through.
  EXPECT_TRUE(S_ISLNK(modeOf("a/here")));
  // The report spells names as the archive does, hence the "./" that tar puts before the members
  // of ".".
  const std::string told = base::Join(*left, "\n");
  for (const char* line : {"./null: a device node", "./disk: a device node", "./etc: a link that leads out of the volume",
                           "./up: a link that leads out of the volume", "./climb: a link that leads out of the volume",
                           "../outside/secret: a name that climbs out of the volume",
                           "./hard: a hard link to no entry of the volume"}) {
    EXPECT_TRUE(base::Contains(told, line)) << line << " in:\n" << told;
  }
}

// What a user's volume holds comes back as it was: owners, modes, links inside the volume,
// hard links, pipes, hidden and long names, large and sparse files, whatever the compression.
TEST_F(ImportArchiveTest, EverythingAVolumeHoldsComesBack) {
  file("dir/a.txt", "hello\n", 0600);
  ASSERT_EQ(::chown((src_ + "/dir/a.txt").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod((src_ + "/dir").c_str(), 02775), 0);
  file(".hidden/.h", "h");
  // The path is 150 + 1 + 120 = 271 bytes, more than the 100 and 155 that a ustar header has for a
  // name, so it survives only if long names are both read and written.
  file(std::string(150, 'n') + "/" + std::string(120, 'm'), "long");
  link("link", "dir/a.txt");
  // From node_modules/.bin the ".." leads to node_modules, so this link climbs without leaving the
  // volume and must be kept.
  link("node_modules/.bin/tool", "../tool/bin/tool");
  file("node_modules/tool/bin/tool", "#!/bin/sh\n", 0755);
  fs::create_hard_link(src_ + "/dir/a.txt", src_ + "/hard");
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0640), 0);
  fs::create_directories(src_ + "/empty");
  {
    std::ofstream sparse(src_ + "/sparse");
    // Seeking past the end leaves a hole of 5 MiB before the three bytes of "end".
    sparse.seekp(5 << 20);
    sparse << "end";
  }
  for (const std::string compress : {"", ".gz", ".bz2", ".zst"}) {
    SCOPED_TRACE(compress);
    // Without a fresh folder, files from the previous compression could satisfy the checks of this
    // one.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    EXPECT_EQ(importTree(compress), std::vector<std::string>{});
    struct stat st{};
    ASSERT_EQ(::lstat(in("dir/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A count of 2 shows that dir/a.txt and hard are one file again and not two copies.
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(modeOf("dir") & 07777, 02775u) << "a folder's set-group ID only passes its group on";
    EXPECT_EQ(fs::read_symlink(in("link")), "dir/a.txt");
    EXPECT_EQ(fs::read_symlink(in("node_modules/.bin/tool")), "../tool/bin/tool");
    EXPECT_TRUE(S_ISFIFO(modeOf("pipe")));
    EXPECT_TRUE(fs::is_directory(in("empty")));
    EXPECT_TRUE(fs::exists(in(".hidden/.h")));
    EXPECT_TRUE(fs::exists(in(std::string(150, 'n') + "/" + std::string(120, 'm'))));
    EXPECT_EQ(fs::file_size(in("sparse")), (5u << 20) + 3);
  }
}

// An archive that holds the volume under volstow-volume/ gives what is below it; the links are
// judged where they land.
TEST_F(ImportArchiveTest, AnArchiveUnderTheVolumeFolderIsJudgedWhereItLands) {
  file("volstow-volume/a.txt", "a");
  link("volstow-volume/in", "a.txt");
  // Inside the archive this target is still within the tree, but once the folder is stripped the
  // link lies at the volume's root, and ".." leaves it.
  link("volstow-volume/out", "../a.txt");
  auto left = importTree("", {"volstow-volume"});
  EXPECT_TRUE(fs::exists(in("a.txt")));
  EXPECT_EQ(fs::read_symlink(in("in")), "a.txt");
  EXPECT_FALSE(exists("out"));
  EXPECT_FALSE(exists("volstow-volume"));
  // The line keeps the name the archive used, before stripping, and the folder's own entry is not
  // reported.
  EXPECT_EQ(left, std::vector<std::string>{"volstow-volume/out: a link that leads out of the volume"});
}

// Below a folder, as the helper receives it: hard links follow their entries there.
TEST_F(ImportArchiveTest, EntriesGoBelowTheFolderAsked) {
  file("a", "a");
  fs::create_hard_link(src_ + "/a", src_ + "/b");
  link("l", "a");
  const std::string archive = dir_.path() + "/in.tar";
  run("tar", {"-C", src_, "-cf", archive, "."});
  const std::string out = dir_.path() + "/clean.tar";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto left = CleanImportArchive(archive, fd, "volume-data");
  ::close(fd);
  ASSERT_TRUE(left.ok()) << left.error().Message();
  EXPECT_EQ(*left, std::vector<std::string>{});
  // Listed rather than unpacked, since the names and link targets in the archive are what is
  // checked.
  base::Command list("tar", {"-tvf", out});
  auto [names, err] = list.Output();
  ASSERT_FALSE(err) << err.Message();
  // The leading blank and the newline pin the whole name. The symbolic link still says "a": its
  // target is relative to where it lies, so only its name gets the folder.
  for (const char* want : {" volume-data/\n", " volume-data/l -> a\n"}) {
    EXPECT_TRUE(base::Contains(names, want)) << want << " in:\n" << names;
  }
  // Tar meets the two names in the order the directory gives them; the first becomes the file and
  // the other the link, so either way round is right.
  EXPECT_TRUE(base::Contains(names, " volume-data/a link to volume-data/b\n") ||
              base::Contains(names, " volume-data/b link to volume-data/a\n"))
      << names;
}

TEST_F(ImportArchiveTest, ADamagedArchiveIsAnError) {
  file("a", std::string(100000, 'x'));
  const std::string archive = dir_.path() + "/in.tar.gz";
  run("tar", {"-C", src_, "-czf", archive, "."});
  // Half of the gzip stream is gone, so the archive opens and fails only while it is being read.
  fs::resize_file(archive, fs::file_size(archive) / 2);
  EXPECT_FALSE(clean(archive, false).ok());
  EXPECT_EQ(fs::file_size(dir_.path() + "/clean.tar"), 0u) << "nothing is written before the archive has read whole";
  std::ofstream(dir_.path() + "/not.tar") << "this is not an archive";
  EXPECT_FALSE(clean(dir_.path() + "/not.tar", false).ok());
  EXPECT_FALSE(clean(dir_.path() + "/missing.tar", false).ok());
}

}  // namespace
}  // namespace norvak::corehost::volumebackup
