/*
 * Runs Scan against real directory trees built under the system's temporary directory and checks
 * the snapshots, caches and error texts it returns. The fixture gives each filesystem case its own
 * tree, which the case fills, scans and then searches by path. Several cases scan more than once
 * and feed the caches or snapshot of one run into the next, so the order of writes, timestamp
 * changes and scans inside a case matters. The symbolic link rules at the end need no tree,
 * because they work on path and target strings alone.
 */
#include "sync/pkg/synchronization/core/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sync/pkg/synchronization/hashing/hashing.h"

namespace norvak::sync::core {
namespace {

namespace fs = std::filesystem;

// Everything a case creates lives under top_, with root_ one level further down. That leaves room
// for a case to put things beside the root, or to point root_ at a file or at nothing.
class ScanTree : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the case name keep test processes running side by side out of each
    // other's trees. A leftover tree of the same name is removed before use.
    top_ = fs::temp_directory_path() /
           ("scan-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    fs::create_directories(top_);
    root_ = (top_ / "root").string();
    fs::create_directories(root_);
    noIgnores_ = std::move(*ignore::syncwright::NewIgnorer({}));
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the top directory its permissions back before deleting. The error_code overloads keep
    // a failed cleanup from throwing out of the teardown.
    fs::permissions(top_, fs::perms::all, fs::perm_options::add, ec);
    fs::remove_all(top_, ec);
  }
  void Write(const std::string& rel, std::string_view content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A new hasher for each scan means no hash state carries over between runs. Without an ignorer
  // argument, the one built from an empty pattern list is used.
  base::Result<ScanResult> Run(const ScanOptions& options = {}, const ignore::Ignorer* ignorer = nullptr) {
    auto hasher = hashing::NewSHA1();
    return Scan(base::Context::Background(), root_, *hasher, ignorer ? *ignorer : *noIgnores_, options);
  }
  // Looks up one path component at a time, so "a/b/c" asks for "a", then "b", then "c", and a
  // missing component ends the walk with null. The pointer belongs to the snapshot and must not
  // outlive it.
  static const Entry* At(const EntryPtr& root, const std::string& path) {
    const Entry* e = root.get();
    size_t start = 0;
    while (e && start <= path.size()) {
      auto slash = path.find('/', start);
      e = e->Child(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return e;
  }
  // Uses the same hash constructor as Run, so the result compares directly with an entry's digest.
  static std::string Sha1(std::string_view s) {
    auto h = hashing::NewSHA1();
    h->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    auto sum = h->Sum();
    return std::string(sum.begin(), sum.end());
  }

  fs::path top_;
  std::string root_;
  std::unique_ptr<ignore::Ignorer> noIgnores_;
};

TEST_F(ScanTree, MissingAndFileRoots) {
  // A missing root is a successful scan: null content and an empty cache that still exists, but no
  // ignore cache.
  root_ = (top_ / "absent").string();
  auto missing = Run();
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(missing->snapshot.content, nullptr);
  EXPECT_EQ(missing->snapshot.files + missing->snapshot.directories, 0u);
  EXPECT_TRUE(missing->cache->entries().empty());
  EXPECT_EQ(missing->ignoreCache, nullptr);

  std::ofstream(top_ / "file") << "hello";
  root_ = (top_ / "file").string();
  auto file = Run();
  ASSERT_TRUE(file.ok()) << file.error().Message();
  ASSERT_EQ(file->snapshot.content->kind, EntryKind::File);
  EXPECT_EQ(*file->snapshot.content->digest, Sha1("hello"));
  // When the root is itself a file, its cache entry sits under the empty path.
  EXPECT_EQ(file->cache->entries().count(""), 1u);
  EXPECT_EQ(file->snapshot.totalFileSize, 5u);
}

TEST_F(ScanTree, KindsAndAwkwardNames) {
  Write("a/f", "one");
  Write("exec", "#!/bin/sh\n");
  fs::permissions(fs::path(root_) / "exec", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("a/f", fs::path(root_) / "in");
  // From the directory a, the first ".." reaches the root and the second leaves it. The backslash
  // target on the next line is refused for its character, not for where it leads.
  fs::create_symlink("../../x", fs::path(root_) / "a" / "out");
  fs::create_symlink("..\\x", fs::path(root_) / "a" / "back");
  ASSERT_EQ(mkfifo((fs::path(root_) / "pipe").c_str(), 0600), 0);
  // The first name must vanish from the snapshot without even a problem entry. The second breaks
  // off before the end of "temporary" and must be scanned like any other file.
  Write(".syncwright-temporary-staged", "x");
  Write(".syncwright-tempor", "kept");
  // The byte 0xff cannot occur in UTF-8. The entry is therefore listed under a readable name, with
  // the replacement character and a suffix, and marked as problematic.
  Write(std::string("bad\xff") + "name", "x");
  // Both names read as "café": one uses the single code point U+00E9, the other an "e" followed by
  // the combining accent U+0301. They must stay two entries with their own digests.
  Write("caf\xc3\xa9", "composed");
  Write("cafe\xcc\x81", "decomposed");

  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& c = r->snapshot.content;
  struct Want {
    std::string path;
    EntryKind kind;
    std::string detail;  // digest text, target or problem
  } wants[] = {
      {"a/f", EntryKind::File, Sha1("one")},
      {"in", EntryKind::SymbolicLink, "a/f"},
      {"a/out", EntryKind::Problematic, "invalid symbolic link: target references location outside synchronization root"},
      {"a/back", EntryKind::Problematic, "invalid symbolic link: backslash in target"},
      {"pipe", EntryKind::Untracked, ""},
      {".syncwright-tempor", EntryKind::File, Sha1("kept")},
      {"bad\xef\xbf\xbdname (non-UTF-8)", EntryKind::Problematic, "non-UTF-8 filename"},
      {"caf\xc3\xa9", EntryKind::File, Sha1("composed")},
      {"cafe\xcc\x81", EntryKind::File, Sha1("decomposed")},
  };
  for (const auto& w : wants) {
    const Entry* e = At(c, w.path);
    ASSERT_NE(e, nullptr) << w.path;
    EXPECT_EQ(e->kind, w.kind) << w.path;
    std::string detail = e->kind == EntryKind::File           ? e->digest.value_or("")
                         : e->kind == EntryKind::SymbolicLink ? e->target
                                                              : e->problem;
    EXPECT_EQ(detail, w.detail) << w.path;
  }
  EXPECT_EQ(c->Child(".syncwright-temporary-staged"), nullptr);
  EXPECT_TRUE(At(c, "exec")->executable);
  EXPECT_FALSE(At(c, "a/f")->executable);
  EXPECT_FALSE(r->snapshot.decomposesUnicode);
  // The five files are a/f, exec, .syncwright-tempor and the two accented names, while the root
  // counts as a directory beside a. Problematic entries are in none of these counts: a/out, a/back
  // and the non-UTF-8 name make up the three problems below.
  EXPECT_EQ(r->snapshot.files, 5u);
  EXPECT_EQ(r->snapshot.symbolicLinks, 1u);
  EXPECT_EQ(r->snapshot.directories, 2u);
  EXPECT_FALSE(EnsureValid(&r->snapshot));
  EXPECT_EQ(Problems(c).size(), 3u);

  // The link that is a problem in portable mode becomes untracked when links are ignored, and
  // keeps its target untouched in raw mode.
  ScanOptions ignoreLinks;
  ignoreLinks.symbolicLinkMode = SymbolicLinkMode::Ignore;
  auto ignored = Run(ignoreLinks);
  EXPECT_EQ(At(ignored->snapshot.content, "a/out")->kind, EntryKind::Untracked);
  ScanOptions raw;
  raw.symbolicLinkMode = SymbolicLinkMode::POSIXRaw;
  auto rawScan = Run(raw);
  EXPECT_EQ(At(rawScan->snapshot.content, "a/out")->target, "../../x");
  ScanOptions manual;
  manual.permissionsMode = PermissionsMode::Manual;
  EXPECT_FALSE(At(Run(manual)->snapshot.content, "exec")->executable);
}

// Root reads everything, so the unreadable cases run in a child that gave up its rights.
TEST_F(ScanTree, UnreadableContentAsUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  Write("open", "x");
  Write("secret", "x");
  fs::create_directories(fs::path(root_) / "locked");
  Write("locked/inner", "x");
  fs::permissions(top_, fs::perms::all);
  // The root must be open to other users, or the child would fail there and never reach the
  // entries under test. The three chmod calls that follow then set the modes that matter.
  for (const char* p : {"", "/open", "/secret", "/locked"}) chmod((root_ + p).c_str(), 0755);
  chmod((root_ + "/open").c_str(), 0644);
  chmod((root_ + "/secret").c_str(), 0000);
  chmod((root_ + "/locked").c_str(), 0000);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to change first, since a process that has given up root may no longer switch
    // to another group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto r = Run();
    std::string out;
    if (!r.ok()) {
      out = "error " + r.error().Message();
    } else {
      for (const char* p : {"open", "secret", "locked"}) {
        const Entry* e = At(r->snapshot.content, p);
        out += std::string(p) + "=" + (e ? MarshalText(e->kind) + ":" + e->problem : "-") + "\n";
      }
    }
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without returning into the test framework, so the child does not run the teardown on
    // the tree it shares with the parent.
    _exit(0);
  }
  // The read loop ends only when every write end is closed, so keeping this copy open would make
  // the parent wait forever.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got,
            "open=file:\n"
            "secret=problematic:unable to open file: permission denied\n"
            "locked=problematic:unable to open directory: permission denied\n");
}

TEST_F(ScanTree, CachesAvoidRereading) {
  Write("f", "aaaa");
  Write("d/g", "bbbb");
  auto first = Run();
  ASSERT_TRUE(first.ok());
  struct stat before;
  ASSERT_EQ(stat((root_ + "/f").c_str(), &before), 0);
  // Same size, same time, same file: the scanner must trust the cache and not read it.
  Write("f", "cccc");
  // The rewrite truncates the file in place, so the inode stays the same. With the old times
  // restored, only the content differs, and the second scan must still report the digest of
  // "aaaa".
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/f").c_str(), times, 0), 0);
  ScanOptions again;
  again.cache = first->cache;
  again.ignoreCache = first->ignoreCache;
  auto second = Run(again);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(Equal(second->snapshot, first->snapshot));
  EXPECT_TRUE(Equal(first->cache.get(), second->cache.get()));

  // Permission bits alone: the digest stays, the cache entry takes the new mode.
  chmod((root_ + "/f").c_str(), 0600);
  again.cache = second->cache;
  auto third = Run(again);
  EXPECT_EQ(*At(third->snapshot.content, "f")->digest, Sha1("aaaa"));
  // The cached mode holds more than permissions, so the mask cuts it down to the nine bits set by
  // chmod.
  EXPECT_EQ(third->cache->entries().at("f").mode() & 0777, 0600u);

  // A real change of time makes it read again.
  Write("f", "dddd");
  // The new content is again four bytes long, so the modification time has to give the change
  // away. A ten-second step does not depend on how finely the filesystem stores times.
  struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 10, 0}};
  utimensat(AT_FDCWD, (root_ + "/f").c_str(), later, 0);
  again.cache = third->cache;
  EXPECT_EQ(*At(Run(again)->snapshot.content, "f")->digest, Sha1("dddd"));
}

TEST_F(ScanTree, AcceleratedScanReusesBaseline) {
  Write("a/b/c", "1");
  Write("x/y", "2");
  auto full = Run();
  ASSERT_TRUE(full.ok());

  ScanOptions unchanged;
  unchanged.baseline = &full->snapshot;
  // An empty list says that nothing changed, whereas a null pointer would ask for a full scan.
  std::vector<std::string> none;
  unchanged.recheckPaths = &none;
  unchanged.cache = full->cache;
  unchanged.ignoreCache = full->ignoreCache;
  auto same = Run(unchanged);
  // Compares addresses: with nothing to check again, the very same objects must come back, not
  // equal copies.
  EXPECT_EQ(same->snapshot.content.get(), full->snapshot.content.get());
  EXPECT_EQ(same->cache.get(), full->cache.get());
  EXPECT_EQ(same->ignoreCache.get(), full->ignoreCache.get());

  Write("a/b/c", "changed");
  Write("x/y", "unseen");  // outside the re-check set: the baseline stands
  std::vector<std::string> recheck{"a/b/c"};
  ScanOptions accelerated = unchanged;
  accelerated.recheckPaths = &recheck;
  auto r = Run(accelerated);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*At(r->snapshot.content, "a/b/c")->digest, Sha1("changed"));
  EXPECT_EQ(r->snapshot.content->Child("x"), full->snapshot.content->Child("x"));
  // The counts include the reused subtree: the files are a/b/c and x/y, and the directories are
  // the root, a, a/b and x.
  EXPECT_EQ(r->snapshot.files, 2u);
  EXPECT_EQ(r->snapshot.directories, 4u);
  EXPECT_EQ(r->cache->entries().count("x/y"), 1u);

  // The baseline still lists x/y as a file, but this cache has no entry for it. Reusing x would
  // yield a cache that does not match the snapshot, so the scan must fail instead.
  auto stale = std::make_shared<Cache>(*full->cache);
  stale->mutable_entries()->erase("x/y");
  accelerated.cache = stale;
  EXPECT_EQ(Run(accelerated).error().Message(), "old cache entries don't correspond to baseline");

  // A baseline of another root kind is not used.
  Snapshot fileBaseline{NewFile("d")};
  accelerated.baseline = &fileBaseline;
  accelerated.cache = full->cache;
  auto fresh = Run(accelerated);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*At(fresh->snapshot.content, "x/y")->digest, Sha1("unseen"));
}

TEST_F(ScanTree, IgnoredAndPhantomDirectories) {
  Write("d/keep", "k");
  Write("d/other", "o");
  Write("d/sub/x", "x");
  Write("top", "t");
  fs::create_directories(fs::path(root_) / "d" / "sub2");
  Write(std::string("d/bad\xfe"), "x");
  auto native = ignore::syncwright::NewIgnorer({"d/"});
  auto r = Run({}, native->get());
  EXPECT_EQ(r->snapshot.content->Child("d")->kind, EntryKind::Untracked);

  // Here d is ignored but d/keep is taken back in, so the scan must descend into d. It then
  // appears as a phantom directory instead of a single untracked entry.
  auto build = ignore::norvakstyle::NewIgnorer({"d", "!d/keep"});
  auto p = Run({}, build->get());
  ASSERT_TRUE(p.ok());
  const auto& c = p->snapshot.content;
  EXPECT_EQ(c->Child("d")->kind, EntryKind::PhantomDirectory);
  EXPECT_EQ(At(c, "d/keep")->kind, EntryKind::File);
  EXPECT_EQ(At(c, "d/other")->kind, EntryKind::Untracked);
  EXPECT_EQ(At(c, "d/sub")->kind, EntryKind::Untracked);
  // Under an ignored directory, a name that is not UTF-8 is merely untracked, not a problem.
  EXPECT_EQ(At(c, "d/bad\xef\xbf\xbd (non-UTF-8)")->kind, EntryKind::Untracked);
  EXPECT_EQ(At(c, "top")->kind, EntryKind::File);
  EXPECT_EQ(p->ignoreCache->at(ignore::IgnoreCacheKey{"d", true}), (ignore::Decision{ignore::IgnoreStatus::Ignored, true}));
}

TEST_F(ScanTree, Cancelled) {
  Write("f", "x");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the scan starts keeps the result independent of timing.
  cancel();
  auto hasher = hashing::NewSHA1();
  auto r = Scan(ctx, root_, *hasher, *noIgnores_, {});
  EXPECT_EQ(r.error().Message(), "scan cancelled");
}

TEST(SymbolicLinks, Portability) {
  // The link's own depth decides how many ".." are allowed: a/b/link lies two directories down, so
  // "../../x" ends at the root and a third ".." leaves it. "a/../../x" fails from the top because
  // its second ".." climbs past the root. The last two rows pin the longest accepted target at 247
  // bytes.
  struct Case {
    std::string path, target, want;
  } cases[] = {
      {"l", "../x", "target references location outside synchronization root"},
      {"a/l", "../x", ""},
      {"a/b/link", "../../x", ""},
      {"a/b/link", "../../../x", "target references location outside synchronization root"},
      {"l", "a/../../x", "target references location outside synchronization root"},
      {"l", "./x", ""},
      {"l", "a\\b", "backslash in target"},
      {"l", "C:x", "colon in target (absolute or unsupported path)"},
      {"l", "/etc", "target is absolute"},
      {"l", "", "target empty"},
      {"l", std::string(247, 'a'), ""},
      {"l", std::string(248, 'a'), "target too long"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeSymbolicLinkAndEnsurePortable(c.path, c.target);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want) << c.path << " -> " << c.target;
    if (r.ok()) {
      // An accepted target comes back exactly as given, so even "./x" keeps its leading dot.
      EXPECT_EQ(*r, c.target);
    }
  }
  SymbolicLinkMode m = SymbolicLinkMode::Default;
  // Mode names are case-sensitive when parsed, and an enum value outside the known range is
  // printed as text instead of failing.
  EXPECT_EQ(UnmarshalText("Portable", m).Message(), "unknown symbolic link mode specification: Portable");
  EXPECT_EQ(MarshalText(SymbolicLinkMode::POSIXRaw), "posix-raw");
  EXPECT_EQ(MarshalText(static_cast<SymbolicLinkMode>(7)), "unknown");
}

}  // namespace
}  // namespace norvak::sync::core
