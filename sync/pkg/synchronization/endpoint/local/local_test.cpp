/*
 * Runs the local endpoint against real folders under a temporary directory, playing the part of
 * the controller by hand. Propagate carries one cycle from alpha to beta: both are scanned, the
 * difference decides what beta stages, alpha supplies it into beta's receiver, and beta applies
 * the changes. The order matters, because an endpoint refuses to stage or transition again without
 * a scan in between. The remaining tests cover the entry limits, the cache on disk, the watch
 * modes that wake Poll, a watcher whose events are scripted, and the path helpers. The side and
 * the watcher factory are global settings, so the tests that change them put them back.
 */
#include "sync/pkg/synchronization/endpoint/local/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/testmain/wait.h"
#include "sync/pkg/filesystem/watching/watching.h"
#include "sync/pkg/syncwright/syncwright.h"
#include "sync/pkg/synchronization/core/transition.h"

namespace norvak::sync::endpoint::local {
namespace {

namespace fs = std::filesystem;
using synchronization::Configuration;
using synchronization::Version;

// A file that cannot be opened reads as "", the same as an empty one, so comparing with non-empty
// text also proves the file is there.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id and the test's name keep the folders of parallel runs apart. The data directory
// is set before an endpoint exists, so that its cache and stages land under top_ and go away with
// it.
class Local : public testing::Test {
 protected:
  void SetUp() override {
    top_ = fs::temp_directory_path() / ("localep-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(top_ / "alpha");
    fs::create_directories(top_ / "beta");
    fs::create_directories(top_ / "data");
    setenv("SYNCWRIGHT_DATA_DIRECTORY", (top_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(top_); }
  // A failure is recorded as a test failure and gives back null. The session and the side together
  // choose the cache and staging paths, so endpoints that must not share them need another session
  // or side.
  std::unique_ptr<Endpoint> New(const std::string& side, Configuration c, bool alpha, std::string session = "s1") {
    auto e = NewEndpoint({}, (top_ / side).string(), session, Version::Version1, c, alpha);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().Message());
    return e.ok() ? std::move(*e) : nullptr;
  }
  // The stream is a temporary, closed at the end of its statement, so the content is on its way to
  // the kernel before the next call scans. An existing file is truncated first.
  static void Write(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s;
  }
  fs::path top_;
};

// One cycle by hand from alpha to beta: scan both, stage what beta lacks, supply it from
// alpha, transition beta. Returns the transition's problems.
std::vector<core::Problem> Propagate(Endpoint& alpha, Endpoint& beta) {
  auto a = alpha.Scan(base::Context::Background(), nullptr, false);
  auto b = beta.Scan(base::Context::Background(), nullptr, false);
  EXPECT_FALSE(a.error) << a.error.Message();
  EXPECT_FALSE(b.error) << b.error.Message();
  // Beta is the base and alpha the target, so the changes are those that turn beta's tree into
  // alpha's.
  auto changes = core::Diff("", b.snapshot.content, a.snapshot.content);
  auto deps = core::TransitionDependencies(changes);
  auto staged = beta.Stage(deps.paths, deps.digests);
  EXPECT_TRUE(staged.ok()) << staged.error().Message();
  if (!staged.ok()) return {};
  // No receiver means that nothing has to be transferred, for example when the changes only create
  // directories; the transition still has to run.
  if (staged->receiver) {
    // Alpha reads its own files against beta's signatures and writes into beta's receiver; this
    // must be over before beta looks for the staged files.
    EXPECT_FALSE(alpha.Supply(staged->paths, staged->signatures, *staged->receiver));
  }
  auto t = beta.Transition(base::Context::Background(), changes);
  EXPECT_TRUE(t.ok());
  return t.ok() ? t->problems : std::vector<core::Problem>{};
}

// Without a watcher nothing scans or wakes in the background, so the tests alone decide when a
// scan happens.
Configuration NoWatch() {
  Configuration c;
  c.set_watchmode(static_cast<int32_t>(synchronization::WatchMode::NoWatch));
  return c;
}

TEST_F(Local, ACycleByHandCopiesTheTreeWithTheConfiguredModes) {
  Write(top_ / "alpha" / "a" / "b.txt", "hello");
  Write(top_ / "alpha" / "big", std::string(200000, 'x'));
  fs::create_directories(top_ / "alpha" / "empty");
  // The first 100000 bytes agree with alpha's file and the rest differ, so the transfer can mix
  // blocks reused from the base with new data.
  Write(top_ / "beta" / "big", std::string(100000, 'x') + std::string(100000, 'y'));  // a base to delta against
  auto c = NoWatch();
  // In this mode beta is made to match alpha, so beta's differing "big" is replaced and not
  // reported as a conflict.
  c.set_synchronizationmode(static_cast<int32_t>(core::SynchronizationMode::OneWayReplica));
  c.set_defaultfilemode(0640);
  c.set_defaultdirectorymode(0750);
  c.set_permissionsmode(static_cast<int32_t>(core::PermissionsMode::Manual));
  auto alpha = New("alpha", c, true);
  auto beta = New("beta", c, false);
  // The first cycle replaces "big" (it differs), the second creates what is new.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Propagate(*alpha, *beta).empty());
  EXPECT_EQ(Read(top_ / "beta" / "a" / "b.txt"), "hello");
  EXPECT_EQ(Read(top_ / "beta" / "big"), std::string(200000, 'x'));
  EXPECT_TRUE(fs::is_directory(top_ / "beta" / "empty"));
  struct stat st {};
  ASSERT_EQ(stat((top_ / "beta" / "a" / "b.txt").c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat((top_ / "beta" / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Nothing of the engine's own is left beside or inside the root.
  for (auto& e : fs::recursive_directory_iterator(top_ / "beta"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".syncwright-temporary-")) << e.path();
  EXPECT_FALSE(alpha->Shutdown());
  EXPECT_FALSE(beta->Shutdown());
}

TEST_F(Local, RefusalsAndLimits) {
  for (int i = 0; i < 7; ++i) Write(top_ / "beta" / ("f" + std::to_string(i)), "x");  // 8 entries with the root
  auto c = NoWatch();
  c.set_synchronizationmode(static_cast<int32_t>(core::SynchronizationMode::OneWayReplica));
  // Eight entries against a limit of ten leave room for two more: three make 11 and are refused,
  // two make exactly 10 and pass.
  c.set_maximumentrycount(10);
  auto alpha = New("alpha", c, true);
  auto beta = New("beta", c, false);
  // As the source of a one-way mode, alpha may not be written to, and both writing calls say so
  // even before a scan.
  EXPECT_EQ(alpha->Stage({"x"}, {"d"}).error().Message(), "endpoint is in read-only mode");
  EXPECT_EQ(alpha->Transition(base::Context::Background(), {}).error().Message(), "endpoint is in read-only mode");
  // The counts are compared before the scan requirement, so this call gets the mismatch error
  // although no scan has happened yet.
  EXPECT_EQ(beta->Stage({"x"}, {}).error().Message(), "path count does not match digest count");
  // An empty request succeeds without a scan, while the next call with a path needs one. The same
  // message covers staging before the first scan and staging twice after one.
  EXPECT_TRUE(beta->Stage({}, {}).ok());
  EXPECT_EQ(beta->Stage({"x"}, {"d"}).error().Message(), "multiple staging operations performed without scan");
  auto scan = beta->Scan(base::Context::Background(), nullptr, false);
  ASSERT_FALSE(scan.error);
  std::string digest(20, '\1');
  // The request is refused as a whole on its count. A new scan follows before the smaller request
  // is tried.
  EXPECT_EQ(beta->Stage({"x", "y", "z"}, {digest, digest, digest}).error().Message(),
            "staging would exceeded allowed entry count");
  (void)beta->Scan(base::Context::Background(), nullptr, false);
  EXPECT_TRUE(beta->Stage({"x", "y"}, {digest, digest}).ok());
  // Three new files would bring the count to 11: nothing is touched, one problem says why.
  std::vector<core::Change> changes;
  // A null old entry with a new file stands for a creation, so each change adds one to the count.
  for (auto n : {"n1", "n2", "n3"}) changes.push_back({n, nullptr, core::NewFile(digest)});
  auto t = beta->Transition(base::Context::Background(), changes);
  ASSERT_TRUE(t.ok());
  // Going over the limit is reported as a problem at the root and not as an error, so the result
  // itself is still ok.
  ASSERT_EQ(t->problems.size(), 1u);
  EXPECT_EQ(t->problems[0].path, "");
  EXPECT_EQ(t->problems[0].error, "transitioning would exceeded allowed entry count");
  EXPECT_FALSE(fs::exists(top_ / "beta" / "n1"));
  // The refused transition used up the scan all the same, so a repeat is an error until the next
  // scan.
  EXPECT_EQ(beta->Transition(base::Context::Background(), changes).error().Message(),
            "multiple transition operations performed without scan");
  // Five more files make 12, or 13 entries with the root, which is over the limit of ten.
  for (int i = 7; i < 12; ++i) Write(top_ / "beta" / ("f" + std::to_string(i)), "x");
  auto over = beta->Scan(base::Context::Background(), nullptr, false);
  EXPECT_EQ(over.error.Message(), "exceeded allowed entry count");
  // The failure is marked as one to retry, since the count can drop again when files are removed.
  EXPECT_TRUE(over.tryAgain);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A cancelled context with the lock free still takes the lock; cancellation only counts
  // while someone else holds it.
  (void)beta->Scan(ctx, nullptr, false);
}

TEST_F(Local, TheScanCacheSurvivesTheEndpointAndADamagedCacheIsDropped) {
  Write(top_ / "beta" / "f", "content");
  auto beta = New("beta", NoWatch(), false);
  ASSERT_FALSE(beta->Scan(base::Context::Background(), nullptr, false).error);
  // The session and side must be those given to New, or the test would wait for another endpoint's
  // cache.
  auto path = PathForCache("s1", false);
  ASSERT_TRUE(path.ok());
  // The saver writes within moments of the first scan.
  EXPECT_TRUE(testmain::WaitUntil([&] { return fs::exists(*path); })) << "no scan cache was saved";
  // The cache lists the names in the user's folder, so nobody but the owner may read or write it.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The first endpoint is shut down before the file is overwritten, so that its saver cannot
  // replace the garbage with a good cache before the second endpoint starts.
  ASSERT_FALSE(beta->Shutdown());
  std::ofstream(*path) << "\xff\xff garbage";
  auto again = New("beta", NoWatch(), false);
  EXPECT_FALSE(again->Scan(base::Context::Background(), nullptr, false).error);
}

// Tells a wake from a timeout by whether the deadline had passed when Poll returned. The context
// has to be asked before cancel, which would mark it done in both cases.
bool PollWithin(Endpoint& e, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  e.Poll(ctx).IgnoreError();
  bool woke = !ctx.IsDone();
  cancel();
  return woke;
}

// Each watch mode wakes Poll for every kind of change, and the accelerated scan after the
// wake shows it: a change the watch missed would never be synchronised.
TEST_F(Local, PollWakesOnChangesInEveryWatchMode) {
  // The side picks the watcher: Portable uses the recursive one on the host and the non-recursive
  // one in the agent. Separate sessions keep one mode from starting with the cache of another.
  struct Mode {
    const char* name;
    synchronization::WatchMode mode;
    syncwright::Side side;
    const char* session;
  } modes[] = {
      {"force poll", synchronization::WatchMode::ForcePoll, syncwright::Side::Agent, "sf"},
      {"poll with the non-recursive watcher", synchronization::WatchMode::Portable, syncwright::Side::Agent, "sp"},
      {"recursive (host)", synchronization::WatchMode::Portable, syncwright::Side::Host, "sr"},
  };
  const fs::path root = top_ / "beta";
  const fs::path d = root / "d";
  // The digest of d/new as the last scan saw it, for the modification.
  std::optional<std::string> digest;
  // Walks down one name at a time and gives null as soon as a level is missing, so a removed root
  // and a removed file are both simply "not there".
  auto child = [](const core::Snapshot& s, std::initializer_list<const char*> names) -> const core::Entry* {
    const core::Entry* e = s.content.get();
    for (const char* n : names) e = e ? e->Child(n) : nullptr;
    return e;
  };
  // Each step starts from the disk as the step before left it, so the order is fixed: "modify"
  // needs the created file, "rename" the modified one, and "root made again" a root that is gone.
  struct Op {
    const char* name;
    std::function<void()> apply;
    std::function<bool(const core::Snapshot&)> seen;
  } ops[] = {
      {"create", [&] { Write(d / "new", "1"); },
       [&](const core::Snapshot& s) {
         auto* e = child(s, {"d", "new"});
         // Kept for the next step: "1" becomes "22", and only a digest that differs from this one
         // proves that the file was read again.
         if (e) digest = e->digest;
         return e != nullptr;
       }},
      {"modify", [&] { Write(d / "new", "22"); },
       [&](const core::Snapshot& s) {
         auto* e = child(s, {"d", "new"});
         return e && e->digest != digest;
       }},
      {"rename", [&] { fs::rename(d / "new", d / "renamed"); },
       [&](const core::Snapshot& s) { return !child(s, {"d", "new"}) && child(s, {"d", "renamed"}); }},
      {"remove", [&] { fs::remove(d / "renamed"); }, [&](const core::Snapshot& s) { return !child(s, {"d", "renamed"}); }},
      {"create in a new directory", [&] { Write(d / "sub" / "a", "3"); },
       [&](const core::Snapshot& s) { return child(s, {"d", "sub", "a"}) != nullptr; }},
      {"create in the new directory", [&] { Write(d / "sub" / "b", "4"); },
       [&](const core::Snapshot& s) { return child(s, {"d", "sub", "b"}) != nullptr; }},
      {"root removed", [&] { fs::remove_all(root); }, [&](const core::Snapshot& s) { return s.content == nullptr; }},
      {"root made again", [&] { Write(d / "back", "5"); },
       [&](const core::Snapshot& s) { return child(s, {"d", "back"}) != nullptr; }},
  };
  for (auto& m : modes) {
    SCOPED_TRACE(m.name);
    // Must come before New, which starts the watching for the side in force.
    syncwright::SetSide(m.side);
    fs::remove_all(root);
    fs::create_directories(d);
    Configuration conf;
    conf.set_watchmode(static_cast<int32_t>(m.mode));
    conf.set_scanmode(static_cast<int32_t>(synchronization::ScanMode::Accelerated));
    conf.set_watchpollinginterval(1);
    auto beta = New("beta", conf, false, m.session);
    ASSERT_TRUE(beta);
    // Let the first pass or the baseline happen, then drain its signal.
    auto first = beta->Scan(base::Context::Background(), nullptr, false);
    ASSERT_FALSE(first.error);
    (void)PollWithin(*beta, std::chrono::milliseconds(1500));
    for (auto& op : ops) {
      SCOPED_TRACE(op.name);
      op.apply();
      EXPECT_TRUE(PollWithin(*beta, std::chrono::seconds(15))) << "Poll did not wake";
      // A wake only says that something changed. Scans are repeated until one shows the change,
      // since the signal may come before the whole change is visible.
      EXPECT_TRUE(norvak::testmain::WaitUntil(
          [&] {
            auto s = beta->Scan(base::Context::Background(), nullptr, false);
            return !s.error && op.seen(s.snapshot);
          },
          std::chrono::seconds(10)));
      // A late second signal of this change must not stand for the next one's.
      (void)PollWithin(*beta, std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(beta->Shutdown());
  }
  syncwright::SetSide(syncwright::Side::Agent);
}

// A watcher the test drives: what it reports and how it ends.
class scriptedWatcher final : public filesystem::watching::RecursiveWatcher {
 public:
  base::Channel<base::Error>& Errors() override { return errors_; }
  base::Channel<std::string>& Events() override { return events_; }
  // Reports the end as a watch error without blocking: if an unread error already fills the
  // channel, this one is dropped and the first stays the reason.
  base::Error Terminate() override {
    (void)errors_.TrySend(filesystem::watching::ErrWatchTerminated);
    return {};
  }

 private:
  base::Channel<std::string> events_{0};
  base::Channel<base::Error> errors_{1};
};

// Scans and looks for d/name in the result, not on the disk, so false can mean that the scan
// relied on the watch and reused what it knew.
bool Holds(Endpoint& e, const std::string& name) {
  auto s = e.Scan(base::Context::Background(), nullptr, false);
  EXPECT_FALSE(s.error) << s.error.Message();
  auto* d = s.snapshot.content ? s.snapshot.content->Child("d") : nullptr;
  return d && d->Child(name);
}

// The kernel drops what does not fit its queue and ends the watch with the overflow error: the
// scan after it must look at the whole tree again, or a change no event reported is never
// synchronised; once the watch is back, its events vouch for the scans again.
TEST_F(Local, AWatchThatOverflowedLeavesNoChangeUnscanned) {
  // The factory is called again from the endpoint's own watch loop while the test reads the list,
  // hence the lock.
  std::mutex mu;
  // The endpoint owns the watchers. These plain pointers may be used only while their watch is
  // running, so the first is not touched after its overflow.
  std::vector<scriptedWatcher*> made;
  filesystem::watching::SetRecursiveWatcherFactoryForTests(
      [&](const std::string&) -> base::Result<std::unique_ptr<filesystem::watching::RecursiveWatcher>> {
        auto w = std::make_unique<scriptedWatcher>();
        std::lock_guard lock(mu);
        made.push_back(w.get());
        return std::unique_ptr<filesystem::watching::RecursiveWatcher>(std::move(w));
      });
  // A destructor restores the globals even when an ASSERT leaves the test early. Declared before
  // the endpoint, it runs after the endpoint is gone.
  struct Restore {
    ~Restore() {
      filesystem::watching::SetRecursiveWatcherFactoryForTests({});
      syncwright::SetSide(syncwright::Side::Agent);
    }
  } restore;
  syncwright::SetSide(syncwright::Side::Host);
  Write(top_ / "beta" / "d" / "old", "1");
  Configuration conf;
  conf.set_watchmode(static_cast<int32_t>(synchronization::WatchMode::Portable));
  conf.set_scanmode(static_cast<int32_t>(synchronization::ScanMode::Accelerated));
  conf.set_watchpollinginterval(1);
  auto beta = New("beta", conf, false, "so");
  ASSERT_TRUE(beta);
  // Null until the watcher with that index has been made, which lets the test wait for the second
  // one.
  auto watcher = [&](size_t i) {
    std::lock_guard lock(mu);
    return i < made.size() ? made[i] : nullptr;
  };
  // The baseline scan after the watch is made wakes Poll; from then on scans trust the events.
  ASSERT_TRUE(PollWithin(*beta, std::chrono::seconds(10)));
  ASSERT_TRUE(watcher(0));
  // Written without sending an event, as if the kernel had dropped it. The next check proves that
  // accelerated scans really do miss such a file.
  Write(top_ / "beta" / "d" / "unreported", "2");
  ASSERT_FALSE(Holds(*beta, "unreported")) << "the scans do not trust the watch, so this test shows nothing";

  ASSERT_FALSE(watcher(0)->Errors().Send(filesystem::watching::ErrWatchInternalOverflow));
  EXPECT_TRUE(PollWithin(*beta, std::chrono::seconds(10)));
  EXPECT_TRUE(Holds(*beta, "unreported"));
  // The second watch does not exist yet, so this scan, too, has to find the file by itself.
  Write(top_ / "beta" / "d" / "while-unwatched", "3");
  EXPECT_TRUE(Holds(*beta, "while-unwatched"));

  // After the retry delay the watch is made again, with a baseline of its own.
  ASSERT_TRUE(norvak::testmain::WaitUntil([&] { return watcher(1) != nullptr; }, std::chrono::seconds(10)));
  EXPECT_TRUE(PollWithin(*beta, std::chrono::seconds(10)));
  Write(top_ / "beta" / "d" / "reported", "4");
  // Paths in events are relative to the root. This event is what lets an accelerated scan find the
  // file.
  ASSERT_FALSE(watcher(1)->Events().Send("d/reported"));
  EXPECT_TRUE(PollWithin(*beta, std::chrono::seconds(10)));
  EXPECT_TRUE(Holds(*beta, "reported"));
  EXPECT_FALSE(beta->Shutdown());
}

TEST(LocalPaths, StagingRootsAndVolumes) {
  // The neighbouring stage lies in the root's parent and the internal one inside the given base;
  // the side closes the name, so alpha and beta of one session never share a stage.
  EXPECT_EQ(PathForNeighboringStagingRoot("/data/project", "s1", false), "/data/.syncwright-temporary-staging-s1-beta");
  EXPECT_EQ(PathForInternalStagingRoot("/data/project", "s1", true), "/data/project/.syncwright-temporary-staging-s1-alpha");
  struct Case {
    std::string path, want;
  } cases[] = {{"/volumes/v/a/b", "/volumes/v"}, {"/volumes/v", "/volumes/v"}, {"/volumes/", ""}, {"/volumes//x", ""}, {"/data/x", ""}};
  // Any depth below a volume gives its mount point, while an empty volume name, as in "/volumes/"
  // or "/volumes//x", gives "".
  for (auto& c : cases) EXPECT_EQ(VolumeMountPointForPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace norvak::sync::endpoint::local
