#include "sync/pkg/synchronization/core/transition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "sync/pkg/synchronization/core/mode.h"
#include "sync/pkg/synchronization/hashing/hashing.h"

namespace norvak::sync::core {
namespace {

namespace fs = std::filesystem;

std::string Sha1(std::string_view s) {
  auto h = hashing::NewSHA1();
  h->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto sum = h->Sum();
  return std::string(sum.begin(), sum.end());
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Staged files by (path, digest), kept in a folder of their own; an optional hook runs on
// every request (to cancel a transition at a chosen point).
class FolderProvider final : public Provider {
 public:
  explicit FolderProvider(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void Stage(const std::string& path, std::string_view content) {
    fs::path p = dir_ / std::to_string(next_++);
    WriteFile(p, content);
    staged_[{path, Sha1(content)}] = p.string();
  }
  base::Result<std::string> Provide(const std::string& path, std::string_view digest) override {
    if (hook) hook();
    auto it = staged_.find({path, std::string(digest)});
    if (it == staged_.end()) return (dir_ / "missing").string();
    return it->second;
  }
  std::function<void()> hook;

 private:
  fs::path dir_;
  int next_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> staged_;
};

class TransitionTree : public testing::Test {
 public:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("transition-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    root_ = (top_ / "root").string();
    fs::create_directories(root_);
    ignorer_ = std::move(*ignore::syncwright::NewIgnorer({}));
  }
  void TearDown() override { fs::remove_all(top_); }

  ScanResult ScanOf(const std::string& root) {
    auto hasher = hashing::NewSHA1();
    auto r = Scan(base::Context::Background(), root, *hasher, *ignorer_, {});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return std::move(*r);
  }
  static std::vector<std::string> Messages(const TransitionResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.problems) out.push_back(p.path + ": " + p.error);
    return out;
  }

  fs::path top_;
  std::string root_;
  std::unique_ptr<ignore::Ignorer> ignorer_;
};

TEST_F(TransitionTree, ChecksAgainstTheLastScan) {
  WriteFile(fs::path(root_) / "f", "old");
  WriteFile(fs::path(root_) / "g", "old");
  WriteFile(fs::path(root_) / "a" / "b", "x");
  auto scan = ScanOf(root_);
  FolderProvider provider(top_ / "staging");
  provider.Stage("f", "new");
  WriteFile(fs::path(root_) / "f", "changed after the scan");
  WriteFile(fs::path(root_) / "g", "OLD");  // same size; the time or identity tells
  auto oldF = NewFile(Sha1("old")), newF = NewFile(Sha1("new"));
  Cache noEntry;
  struct Case {
    const char* name;
    Change change;
    const Cache* cache;
    std::string want;
  } cases[] = {
      {"swap of a modified file", {"f", oldF, newF}, scan.cache.get(),
       "f: unable to swap file: unable to validate existing file: modification detected"},
      {"removal of a modified file", {"g", oldF, nullptr}, scan.cache.get(),
       "g: unable to remove file: unable to validate existing file: modification detected"},
      {"no cache entry", {"f", oldF, nullptr}, &noEntry,
       "f: unable to remove file: unable to validate existing file: unable to find cache information for path"},
      {"wrong case in the parent", {"A/b", NewFile(Sha1("x")), nullptr}, scan.cache.get(),
       "A/b: unable to walk to transition root: parent path does not exist or has incorrect casing"},
      {"wrong case for a creation", {"A/c", nullptr, newF}, scan.cache.get(),
       "A/c: unable to walk to transition root parent: parent path does not exist or has incorrect casing"},
  };
  for (const auto& c : cases) {
    auto r = Transition(base::Context::Background(), root_, {c.change}, *c.cache, {}, provider);
    EXPECT_EQ(Messages(r), std::vector<std::string>{c.want}) << c.name;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0], c.change.old) << c.name;
  }
  EXPECT_EQ(Read(fs::path(root_) / "f"), "changed after the scan");
  EXPECT_EQ(Read(fs::path(root_) / "g"), "OLD");
}

TEST_F(TransitionTree, ExecutabilityOnlyChange) {
  WriteFile(fs::path(root_) / "run", "#!");
  chmod((root_ + "/run").c_str(), 0600);
  auto scan = ScanOf(root_);
  Change change{"run", NewFile(Sha1("#!"), false), NewFile(Sha1("#!"), true)};
  EXPECT_TRUE(TransitionDependencies({change}).paths.empty());
  FolderProvider provider(top_ / "staging");
  provider.hook = [] { ADD_FAILURE() << "no staged content may be asked for"; };
  TransitionOptions options;
  options.defaultFileMode = 0640;
  auto r = Transition(base::Context::Background(), root_, {change}, *scan.cache, options, provider);
  EXPECT_TRUE(r.problems.empty());
  struct stat st;
  ASSERT_EQ(stat((root_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(TransitionTree, DirectoryRemovalKeepsUnknownContent) {
  WriteFile(fs::path(root_) / "d" / "known", "k");
  WriteFile(fs::path(root_) / "d" / "sub" / "deep", "d");
  auto scan = ScanOf(root_);
  WriteFile(fs::path(root_) / "d" / "stranger", "s");
  FolderProvider provider(top_ / "staging");
  const auto& d = scan.snapshot.content->contents->at("d");
  auto r = Transition(base::Context::Background(), root_, {Change{"d", d, nullptr}}, *scan.cache, {}, provider);
  EXPECT_EQ(Messages(r), std::vector<std::string>{"d/stranger: unknown content encountered on disk"});
  ASSERT_TRUE(r.results[0]);
  EXPECT_EQ(r.results[0]->kind, EntryKind::Directory);
  EXPECT_FALSE(r.results[0]->contents.has_value());
  EXPECT_FALSE(fs::exists(fs::path(root_) / "d" / "known"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "d" / "sub"));
  EXPECT_TRUE(fs::exists(fs::path(root_) / "d" / "stranger"));
  EXPECT_TRUE(d->contents.has_value());  // the input tree is untouched
}

TEST_F(TransitionTree, CreationsAndTheirFailures) {
  FolderProvider provider(top_ / "staging");
  provider.Stage("t/a", "A");
  provider.Stage("one", "1");
  Cache empty;
  auto tree = NewDirectory({{"a", NewFile(Sha1("A"), true)},
                            {"l", NewSymbolicLink("a")},
                            {"s", NewDirectory({{"bad", NewSymbolicLink("..\\x")}})}});
  std::vector<Change> changes{
      {"t", nullptr, tree},
      {"one", nullptr, NewFile(Sha1("1"))},
      {"gone", nullptr, NewFile(Sha1("never staged"))},
  };
  auto deps = TransitionDependencies(changes);
  EXPECT_EQ(deps.paths, (std::vector<std::string>{"t/a", "one", "gone"}));
  auto r = Transition(base::Context::Background(), root_, changes, empty, {}, provider);
  EXPECT_EQ(Messages(r), (std::vector<std::string>{
                             "t/s/bad: unable to create symbolic link: symbolic link was not in normalized form or was "
                             "not portable",
                             "gone: unable to create file: unable to set staged file permissions: unable to set "
                             "permission bits: no such file or directory"}));
  EXPECT_TRUE(r.providerMissingFiles);
  EXPECT_EQ(Read(fs::path(root_) / "t" / "a"), "A");
  EXPECT_EQ(fs::read_symlink(fs::path(root_) / "t" / "l"), "a");
  EXPECT_EQ(Read(fs::path(root_) / "one"), "1");
  ASSERT_TRUE(r.results[0]);
  EXPECT_EQ(r.results[0]->contents->size(), 3u);
  EXPECT_FALSE(r.results[0]->contents->at("s")->HasChildren());
  EXPECT_EQ(r.results[2], nullptr);

  // An existing name is a conflict, never overwritten.
  provider.Stage("one", "other");
  auto again = Transition(base::Context::Background(), root_, {Change{"one", nullptr, NewFile(Sha1("other"))}}, empty,
                          {}, provider);
  EXPECT_EQ(Messages(again), std::vector<std::string>{"one: unable to create file: unable to relocate staged file: "
                                                      "case conflict or file already exists"});
  EXPECT_EQ(Read(fs::path(root_) / "one"), "1");

  TransitionOptions ignoreLinks;
  ignoreLinks.symbolicLinkMode = SymbolicLinkMode::Ignore;
  auto links = Transition(base::Context::Background(), root_, {Change{"l2", nullptr, NewSymbolicLink("a")}}, empty,
                          ignoreLinks, provider);
  EXPECT_EQ(Messages(links), std::vector<std::string>{
                                 "l2: unable to create symbolic link: symbolic link creation requested with symbolic "
                                 "links ignored"});
}

TEST_F(TransitionTree, FilesPutInPlaceAreKnownToTheNextScanUntilTheyChange) {
  FolderProvider provider(top_ / "staging");
  provider.Stage("a", "A1");
  provider.Stage("d/b", "B1");
  auto r = Transition(base::Context::Background(), root_,
                      {Change{"a", nullptr, NewFile(Sha1("A1"))}, Change{"d", nullptr, NewDirectory({{"b", NewFile(Sha1("B1"))}})}},
                      Cache(), {}, provider);
  ASSERT_TRUE(r.problems.empty()) << Messages(r)[0];
  ASSERT_EQ(r.placed.entries().size(), 2u);
  // b is rewritten in place at its size; a is left alone.
  WriteFile(fs::path(root_) / "d" / "b", "B2");
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(root_) / "d" / "b").c_str(), later, 0), 0);
  auto hasher = hashing::NewSHA1();
  ScanOptions options;
  options.placed = &r.placed;
  auto scan = Scan(base::Context::Background(), root_, *hasher, *ignorer_, options);
  ASSERT_TRUE(scan.ok()) << scan.error().Message();
  EXPECT_EQ(scan->snapshot.content->Child("a")->digest, Sha1("A1"));
  EXPECT_EQ(scan->snapshot.content->Child("d")->Child("b")->digest, Sha1("B2"));
  EXPECT_EQ(scan->cache->entries().at("a").SerializeAsString(), r.placed.entries().at("a").SerializeAsString());
}

TEST_F(TransitionTree, StagingOnAnotherFileSystem) {
  fs::path shm = "/dev/shm";
  struct stat a, b;
  if (stat(shm.c_str(), &a) != 0 || stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to stage on";
  fs::path staging = shm / ("transition-staging-" + std::to_string(getpid()));
  FolderProvider provider(staging);
  provider.Stage("f", "across");
  auto r = Transition(base::Context::Background(), root_, {Change{"f", nullptr, NewFile(Sha1("across"))}}, Cache(), {},
                      provider);
  EXPECT_TRUE(r.problems.empty()) << Messages(r)[0];
  EXPECT_EQ(Read(fs::path(root_) / "f"), "across");
  EXPECT_TRUE(fs::is_empty(staging));
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "f");
  fs::remove_all(staging);
}

// One cycle from alpha to beta: scan both, reconcile, stage from alpha, transition beta,
// and record the results in the ancestor.
struct Cycle {
  EntryPtr ancestor;
  std::vector<Problem> Run(TransitionTree& t, const std::string& alpha, const std::string& beta,
                           FolderProvider& provider, const base::Context& ctx) {
    auto a = t.ScanOf(alpha), b = t.ScanOf(beta);
    auto rec = Reconcile(ancestor, a.snapshot.content, b.snapshot.content, SynchronizationMode::TwoWaySafe);
    EXPECT_TRUE(rec.alphaChanges.empty());
    EXPECT_TRUE(rec.conflicts.empty());
    auto deps = TransitionDependencies(rec.betaChanges);
    for (size_t i = 0; i < deps.paths.size(); i++)
      provider.Stage(deps.paths[i], Read(fs::path(alpha) / deps.paths[i]));
    auto r = Transition(ctx, beta, rec.betaChanges, *b.cache, {}, provider);
    auto changes = rec.ancestorChanges;
    for (size_t i = 0; i < rec.betaChanges.size(); i++)
      changes.push_back(Change{rec.betaChanges[i].path, nullptr, Synchronizable(r.results[i])});
    auto next = Apply(ancestor, changes);
    EXPECT_TRUE(next.ok()) << next.error().Message();
    ancestor = *next;
    return r.problems;
  }
};

TEST_F(TransitionTree, InterruptedCycleLeavesBothTreesConsistent) {
  std::string alpha = (top_ / "alpha").string(), beta = root_;
  for (int i = 0; i < 5; i++) WriteFile(fs::path(alpha) / ("f" + std::to_string(i)), "content " + std::to_string(i));
  WriteFile(fs::path(alpha) / "d" / "x", "x");
  WriteFile(fs::path(alpha) / "d" / "y", "y");
  FolderProvider provider(top_ / "staging");
  Cycle cycle;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int asked = 0;
  provider.hook = [&, cancel = cancel] {
    if (++asked == 3) cancel();
  };
  auto problems = cycle.Run(*this, alpha, beta, provider, ctx);
  EXPECT_FALSE(problems.empty());
  for (const auto& p : problems) EXPECT_EQ(p.error, "transition cancelled") << p.path;
  // Beta holds whole files of alpha's content only, and nothing of the engine's own.
  for (const auto& e : fs::recursive_directory_iterator(beta)) {
    auto rel = fs::relative(e.path(), beta);
    EXPECT_FALSE(rel.filename().string().starts_with(".syncwright-temporary-")) << rel;
    if (e.is_regular_file()) {
      EXPECT_EQ(Read(e.path()), Read(fs::path(alpha) / rel)) << rel;
    }
  }
  // The ancestor records exactly what beta holds.
  auto betaNow = ScanOf(beta);
  EXPECT_TRUE(Equal(cycle.ancestor.get(), betaNow.snapshot.content.get(), true));
  EXPECT_FALSE(Equal(cycle.ancestor.get(), ScanOf(alpha).snapshot.content.get(), true));

  provider.hook = nullptr;
  EXPECT_TRUE(cycle.Run(*this, alpha, beta, provider, base::Context::Background()).empty());
  EXPECT_TRUE(Equal(ScanOf(alpha).snapshot.content.get(), ScanOf(beta).snapshot.content.get(), true));
  EXPECT_TRUE(Equal(cycle.ancestor.get(), ScanOf(beta).snapshot.content.get(), true));
}

TEST_F(TransitionTree, CancelledBeforeTheThirdChange) {
  FolderProvider provider(top_ / "staging");
  std::vector<Change> changes;
  for (int i = 0; i < 5; i++) {
    std::string name = "f" + std::to_string(i);
    provider.Stage(name, name);
    changes.push_back(Change{name, nullptr, NewFile(Sha1(name))});
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int asked = 0;
  provider.hook = [&, cancel = cancel] {
    if (++asked == 2) cancel();
  };
  auto r = Transition(ctx, root_, changes, Cache(), {}, provider);
  EXPECT_EQ(Messages(r), (std::vector<std::string>{"f2: transition cancelled", "f3: transition cancelled",
                                                   "f4: transition cancelled"}));
  EXPECT_TRUE(r.results[1]);
  for (int i = 2; i < 5; i++) EXPECT_EQ(r.results[i], nullptr);
}

TEST_F(TransitionTree, RootItself) {
  FolderProvider provider(top_ / "staging");
  provider.Stage("", "root file");
  std::string fileRoot = (top_ / "single").string();
  auto r = Transition(base::Context::Background(), fileRoot, {Change{"", nullptr, NewFile(Sha1("root file"))}},
                      Cache(), {}, provider);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(Read(fileRoot), "root file");
  auto slash = Transition(base::Context::Background(), "/", {Change{"", nullptr, NewDirectory()}}, Cache(), {}, provider);
  EXPECT_EQ(Messages(slash), std::vector<std::string>{
                                 ": unable to walk to transition root parent: root path is a filesystem root"});
}

}  // namespace
}  // namespace norvak::sync::core
