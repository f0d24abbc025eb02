/*
 * Runs the non-recursive, fanotify and tree watchers on real directories, and checks the
 * placement, version and record decoders on fixed tables. The watcher tests change files and then
 * read paths through NextPath and Until, which turn a terminal error or a timeout into text
 * starting with "error: ". The two recursive watchers share one table of operations but have
 * separate expected paths, since they name different things for the same change. The fanotify
 * tests need a tmpfs of their own and skip where it cannot be mounted.
 */
#include "sync/pkg/filesystem/watching/watching.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace norvak::sync::filesystem::watching {
namespace {

namespace fs = std::filesystem;

// The directory name holds the process id and the test name, so tests running at the same time in
// separate processes do not touch each other's files.
class Dir : public testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("watching-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(top_);
  }
  void TearDown() override {
    // Unmounting comes first, so that the removal afterwards can delete the mount point itself.
    // The detaching form works even while something still holds the file system open.
    if (mounted_) umount2(top_.c_str(), MNT_DETACH);
    fs::remove_all(top_);
  }
  // A tmpfs of the test's own, so that a file-system-wide mark sees only this test; room for
  // the overflow burst, whose every small file takes a page.
  bool MountTmpfs() {
    // False means the caller should skip: mounting needs root. The flag is set only after a
    // successful mount, so TearDown never unmounts a directory that was not mounted here.
    if (geteuid() != 0 || mount("tmpfs", top_.c_str(), "tmpfs", 0, "size=256m") != 0) return false;
    mounted_ = true;
    return true;
  }
  // Waits for a path (or a terminal error) within 10 s.
  template <typename W>
  std::string NextPath(W& w) {
    // Waits on both channels at once, because a watch that has ended sends an error and no further
    // path. An empty result is a real path, the watch root, which is why failures are marked by a
    // prefix and not by an empty string.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    std::optional<std::string> path;
    std::optional<base::Error> err;
    base::Select(ctx, {base::SelectCase::Recv<std::string>(w.Events(), [&](std::optional<std::string> v) { path = v; }),
                       base::SelectCase::Recv<base::Error>(w.Errors(), [&](std::optional<base::Error> v) { err = v; })});
    cancel();
    if (err) return "error: " + err->Message();
    if (!path) return "error: no event within 10 s";
    return *path;
  }
  // Reads paths until want arrives; what came before is returned too.
  template <typename W>
  std::set<std::string> Until(W& w, const std::string& want) {
    // Stops at the wanted path, at the first error or timeout, or after 200 reads. The set merges
    // repeated paths, and callers must look for the wanted path in it, since returning does not
    // mean it arrived.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      std::string p = NextPath(w);
      seen.insert(p);
      if (p == want || p.starts_with("error: ")) return seen;
    }
    return seen;
  }
  public:
  // Public because the operation table, which lies outside the fixture, calls it too. Writing to
  // an existing file truncates it and so counts as a modification, not a creation.
  static void Write(const fs::path& p, std::string_view s) { std::ofstream(p) << s; }

 protected:
  fs::path top_;
  bool mounted_ = false;
};

TEST_F(Dir, NonRecursiveDeliversFullPathsAndTheWatchedDirectoryItself) {
  auto w = NewNonRecursiveWatcher();
  ASSERT_TRUE(w.ok());
  auto sub = top_ / "sub";
  fs::create_directory(sub);
  (*w)->Watch(sub.string());
  (*w)->Watch((top_ / "missing").string());  // vanished: nothing reported, nothing kept
  struct Step {
    std::function<void()> op;
    std::string want;
  } steps[] = {
      {[&] { Write(sub / "a", "1"); }, (sub / "a").string()},
      {[&] { fs::rename(sub / "a", sub / "b"); }, (sub / "b").string()},
      {[&] { fs::remove(sub / "b"); }, (sub / "b").string()},
      {[&] { fs::remove(sub); }, sub.string()},
  };
  // Each step waits for its path before the next one runs. Extra paths are allowed, since one
  // operation can raise several events; the rename, for instance, is only required to report the
  // new name.
  for (auto& s : steps) {
    s.op();
    auto seen = Until(**w, s.want);
    EXPECT_TRUE(seen.count(s.want)) << s.want;
  }
  // Removing the watched directory is an ordinary event here and must not end the watcher.
  EXPECT_FALSE((*w)->Errors().TryRecv());
  EXPECT_FALSE((*w)->Terminate());
}

TEST_F(Dir, NonRecursiveKeepsTheFiftyMostRecentlyWatched) {
  auto w = NewNonRecursiveWatcher();
  ASSERT_TRUE(w.ok());
  for (int i = 0; i <= 51; ++i) fs::create_directory(top_ / std::to_string(i));
  // Watches 0 to 50, which is 51 directories, one more than the limit of 50.
  for (int i = 0; i < 51; ++i) (*w)->Watch((top_ / std::to_string(i)).string());
  // 0 was evicted; watching 1 again makes 2 the oldest, which 51 then evicts.
  (*w)->Watch((top_ / "1").string());
  (*w)->Watch((top_ / "51").string());
  // The evicted directories are written first: were they still watched, their events would be
  // raised before the one for 1/x that ends the wait.
  Write(top_ / "0" / "x", "x");
  Write(top_ / "2" / "x", "x");
  Write(top_ / "1" / "x", "x");
  auto seen = Until(**w, (top_ / "1" / "x").string());
  EXPECT_FALSE(seen.count((top_ / "0" / "x").string()));
  EXPECT_FALSE(seen.count((top_ / "2" / "x").string()));
  EXPECT_TRUE(seen.count((top_ / "1" / "x").string()));
  EXPECT_FALSE((*w)->Errors().TryRecv());
  EXPECT_FALSE((*w)->Terminate());
}

TEST_F(Dir, NonRecursiveTerminateWhileNobodyReads) {
  auto w = NewNonRecursiveWatcher();
  ASSERT_TRUE(w.ok());
  (*w)->Watch(top_.string());
  Write(top_ / "a", "1");
  // The event may still be unread at this point, and Terminate must return all the same. The
  // terminal error stays in its channel, where TryRecv finds it without waiting.
  EXPECT_FALSE((*w)->Terminate());
  auto err = (*w)->Errors().TryRecv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, ErrWatchTerminated));
}

// The recursive watchers answer the same table of file operations.
struct RecursiveCase {
  const char* name;
  std::function<void(const fs::path& root)> op;
  std::string want;      // fanotify names the directory whose entries changed
  std::string treeWant;  // the tree watcher names the changed entry itself
};

// The rename moves the file from a into the root, so fanotify reports the root as "" while the
// tree watcher reports c.txt. In the deep directory case y may exist before a/x has a watch; the
// tree watcher then finds it by listing a/x.
std::vector<RecursiveCase> RecursiveTable() {
  return {
      {"create", [](auto& r) { Dir::Write(r / "a" / "new", "1"); }, "a", "a/new"},
      {"modify", [](auto& r) { Dir::Write(r / "a" / "b.txt", "22"); }, "a/b.txt", "a/b.txt"},
      {"remove", [](auto& r) { fs::remove(r / "a" / "b.txt"); }, "a", "a/b.txt"},
      {"rename", [](auto& r) { fs::rename(r / "a" / "b.txt", r / "c.txt"); }, "", "c.txt"},
      {"deep directory", [](auto& r) { fs::create_directories(r / "a" / "x" / "y"); }, "a/x", "a/x/y"},
      {"root attributes", [](auto& r) { fs::permissions(r, fs::perms::owner_all); }, "", ""},
  };
}

TEST_F(Dir, FanotifyReportsChangesBelowTheRootOnly) {
  if (!MountTmpfs()) GTEST_SKIP() << "needs root to mount a tmpfs";
  // Every case starts from a freshly built tree and a new watcher, so no event of one operation
  // can satisfy the next.
  for (auto& c : RecursiveTable()) {
    SCOPED_TRACE(c.name);
    auto root = top_ / "root";
    fs::remove_all(root);
    fs::remove_all(top_ / "sibling");
    fs::create_directories(root / "a");
    fs::create_directories(top_ / "sibling");
    Write(root / "a" / "b.txt", "1");
    auto w = NewFanotifyWatcher(top_.string(), root.string());
    // Only the first row may skip: a refusal there is taken to mean that this system does not
    // offer fanotify. Once one watcher has been opened, a later refusal is a failure.
    if (!w.ok() && c.name == std::string("create")) GTEST_SKIP() << w.error().Message();
    ASSERT_TRUE(w.ok()) << w.error().Message();
    Write(top_ / "sibling" / "s", "x");  // same file system, outside the root
    c.op(root);
    auto seen = Until(**w, c.want);
    EXPECT_TRUE(seen.count(c.want));
    // The mark covers the whole file system, so the write to the sibling is seen by the kernel and
    // has to be filtered out by the watcher.
    for (auto& p : seen) EXPECT_FALSE(p.starts_with("..") || p.find("sibling") != std::string::npos) << p;
    EXPECT_FALSE((*w)->Terminate());
    auto err = (*w)->Errors().TryRecv();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, ErrWatchTerminated));
  }
}

TEST_F(Dir, FanotifyOverflowEndsTheWatchWithTheOverflowError) {
  if (!MountTmpfs()) GTEST_SKIP() << "needs root to mount a tmpfs";
  fs::create_directories(top_ / "root");
  auto w = NewFanotifyWatcher(top_.string(), (top_ / "root").string());
  if (!w.ok()) GTEST_SKIP() << w.error().Message();
  // Nobody reads while the kernel's queue (16384 events) fills. Every file must really be
  // written: a file system that runs out of room makes fewer events than the queue holds.
  for (int i = 0; i < 20000; ++i) {  // one modification each: not merged
    std::ofstream out(top_ / "root" / std::to_string(i));
    out << "x";
    out.close();
    ASSERT_TRUE(out) << "writing file " << i;
  }
  base::Error err;
  int i = 0;
  // Paths queued before the overflow may come first, so reading goes on until an error. A timeout
  // also ends the loop, but its text then fails the comparison. The 7 is the length of "error: ".
  for (; i < 40000 && !err; ++i) {
    std::string p = NextPath(**w);
    if (p.starts_with("error: ")) err = base::Error::New(p.substr(7));
  }
  EXPECT_EQ(err.Message(), ErrWatchInternalOverflow.Message()) << "after " << i << " events";
  EXPECT_FALSE((*w)->Terminate());
}

TEST_F(Dir, TreeWatcherReportsChangesRelativeToTheTarget) {
  for (auto& c : RecursiveTable()) {
    SCOPED_TRACE(c.name);
    auto root = top_ / "root";
    fs::remove_all(root);
    fs::create_directories(root / "a");
    Write(root / "a" / "b.txt", "1");
    auto w = NewTreeWatcher(root.string(), std::chrono::seconds(5));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // The tree watcher also watches the parent, where this file appears; only entries bearing the
    // target's own name may be reported from there.
    Write(top_ / "sibling", "x");
    c.op(root);
    // The tree watcher names the changed entry itself, fanotify the directory it lies in.
    auto seen = Until(**w, c.treeWant);
    EXPECT_TRUE(seen.count(c.treeWant));
    EXPECT_FALSE(seen.count("sibling"));
    for (auto& p : seen) EXPECT_FALSE(p.starts_with("error: ")) << p;
    EXPECT_FALSE((*w)->Terminate());
  }
}

TEST_F(Dir, TreeWatcherOverflowEndsTheWatchWithTheOverflowError) {
  auto root = top_ / "root";
  fs::create_directories(root);
  auto w = NewTreeWatcher(root.string(), std::chrono::seconds(5));
  ASSERT_TRUE(w.ok());
  // The creations alone exceed the 16384 paths the watcher queues plus the 64 its channel holds.
  // Whether the kernel's queue or the watcher's own overflows first, the error is the same.
  for (int i = 0; i < 20000; ++i) Write(root / std::to_string(i), "x");
  std::string p;
  for (int i = 0; i < 100000 && !p.starts_with("error: "); ++i) p = NextPath(**w);
  EXPECT_EQ(p, "error: internal event overflow");
  EXPECT_FALSE((*w)->Terminate());
}

TEST_F(Dir, TreeWatcherEndsWhenTheRootGoesOrItsParentIsReplaced) {
  auto parent = top_ / "p";
  auto root = parent / "root";
  fs::create_directories(root);
  // The short interval matters: the parent's replacement is noticed by the periodic identity
  // check, not by an inotify event.
  auto w = NewTreeWatcher(root.string(), std::chrono::milliseconds(50));
  ASSERT_TRUE(w.ok());
  // Losing the target alone only reports "" through the parent's watch, and watching goes on.
  fs::remove_all(root);
  EXPECT_TRUE(Until(**w, "").count(""));
  fs::remove_all(parent);
  fs::create_directories(root);
  std::string p;
  for (int i = 0; i < 50 && !p.starts_with("error: "); ++i) p = NextPath(**w);
  // Either text is right, depending on when a check runs: between removal and re-creation the
  // parent cannot be queried, and afterwards its identity differs.
  EXPECT_TRUE(p == "error: watch root change" || p.starts_with("error: unable to query watch root metadata")) << p;
  EXPECT_FALSE((*w)->Terminate());
}

// In the VM the share prefix needs something after it and is replaced by the backing path; doubled
// slashes and dots are cleaned up first, so the fifth row gives the same result as the fourth. In
// a sidecar the mount point is the first directory below /volumes, so /volumes/ alone is refused.
TEST(FanotifyPlacement, ByEnvironment) {
  struct Case {
    std::string target;
    bool sidecar, vm;
    std::string mount, watched, err;
  } cases[] = {
      {"relative", false, true, "", "", "watch target path must be absolute"},
      {"/home/x", false, true, "", "", "target does not have expected prefix"},
      {"/run/syncwright-file-shares/", false, true, "", "", "target does not have expected prefix"},
      {"/run/syncwright-file-shares/fshr1/root", false, true, "/var/lib", "/var/lib/syncwright/file-shares/fshr1/root", ""},
      {"/run//syncwright-file-shares/fshr1/./root/", false, true, "/var/lib", "/var/lib/syncwright/file-shares/fshr1/root", ""},
      {"/volumes/v/a/b", true, false, "/volumes/v", "/volumes/v/a/b", ""},
      {"/volumes/", true, false, "", "", "path does not exist at or below a mount point"},
      {"/data", false, false, "", "", "path does not exist at or below a mount point"},
  };
  for (auto& c : cases) {
    auto p = FanotifyPlacementFor(c.target, c.sidecar, c.vm);
    if (!c.err.empty()) {
      EXPECT_FALSE(p.ok()) << c.target;
      // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
      if (!p.ok()) {
        EXPECT_EQ(p.error().Message(), c.err) << c.target;
      }
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.target;
    EXPECT_EQ(p->mountPoint, c.mount);
    EXPECT_EQ(p->watchedPath, c.watched);
  }
}

TEST(FanotifyVersion, ReleaseTexts) {
  struct Case {
    std::string release;
    uint64_t major, minor;
    std::string err;
  } cases[] = {{"6.6.87.2-xyz", 6, 6, ""},
               {"5.1.0", 5, 1, ""},
               {"5.0", 0, 0, "unexpected system version format"},
               {"x.1.0", 0, 0, "unable to parse major version component: "},
               {"5.y.0", 0, 0, "unable to parse minor version component: "}};
  for (auto& c : cases) {
    auto v = ParseVersion(c.release);
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok()) << c.release;
      // Only the start is compared, because the number parser's own message may follow the colon.
      EXPECT_TRUE(v.error().Message().starts_with(c.err)) << v.error().Message();
      continue;
    }
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->first, c.major);
    EXPECT_EQ(v->second, c.minor);
  }
  // The running system's values vary, so these only have to succeed.
  EXPECT_TRUE(Version().ok());
  EXPECT_TRUE(Capabilities().ok());
}

TEST(FanotifyRecord, DecodesAndRefuses) {
  // The layout used here: total length at byte 0, mask at 8, information type at 24, handle size
  // at 36 and the handle itself from 44, which makes 52 bytes with an 8-byte handle.
  std::vector<uint8_t> rec(44 + 8, 0);
  uint32_t len = static_cast<uint32_t>(rec.size());
  std::memcpy(rec.data(), &len, 4);
  rec[8] = 0x02;  // FAN_MODIFY
  rec[24] = 1;
  uint32_t hb = 8;
  std::memcpy(rec.data() + 36, &hb, 4);
  rec[44] = 0xAB;
  auto r = DecodeFanotifyRecord(rec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->handle.size(), 8u);
  EXPECT_EQ(r->handle[0], 0xAB);
  struct Case {
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string err;
  } cases[] = {
      {[](auto& b) { b.resize(20); }, "buffer contents too small to contain event metadata"},
      {[](auto& b) { b.resize(40); }, "buffer contents too small to contain full event"},
      {[](auto& b) { b[9] = 0x40; }, "internal event overflow"},
      {[](auto& b) { b[24] = 2; }, "event information with unexpected type"},
      {[](auto& b) { b[36] = 9; }, "buffer contents too small to contain full event"},
  };
  // Each edit spoils a fresh copy in one way. Setting byte 9 to 0x40 adds 0x4000 to the mask, the
  // overflow bit; a handle size of 9 asks for one byte more than the 8 that follow.
  for (auto& c : cases) {
    auto b = rec;
    c.edit(b);
    auto d = DecodeFanotifyRecord(b);
    ASSERT_FALSE(d.ok()) << c.err;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace norvak::sync::filesystem::watching
