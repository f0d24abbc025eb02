// Sessions between two real folders driven through the manager, as the daemon drives them.
#include "sync/pkg/synchronization/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/task.h"
#include "sync/pkg/encoding/encoding.h"
#include "sync/pkg/synchronization/connect.h"

namespace norvak::sync::synchronization {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as "", so comparing its contents fails in the same way as for
// an empty file.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the missing parents and truncates an existing file. The stream is a temporary, so the
// file is closed before the call returns and the next step finds the bytes on disk.
void Write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

// Sets the path and leaves the protocol at its default. A test that needs another protocol sets it
// on the returned value.
url::URL Local(const fs::path& p) {
  url::URL u;
  u.set_path(p.string());
  return u;
}

selection::Selection All() {
  selection::Selection s;
  s.set_all(true);
  return s;
}

// Each specification has to match a session: one without a match fails the whole call instead of
// being skipped, so asking for a terminated session gives an error and not an empty listing.
selection::Selection Named(std::initializer_list<std::string> specs) {
  selection::Selection s;
  for (const auto& x : specs) s.add_specifications(x);
  return s;
}

// Gives each test two empty folders, a data directory of its own and a running manager. The tests
// restart the manager over the same data directory to check what survives on disk.
class Sessions : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    top_ = fs::temp_directory_path() / ("sessions-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(top_);
    fs::create_directories(top_ / "alpha");
    fs::create_directories(top_ / "beta");
    // Has to be set before the manager starts, because NewManager is given no path. A forked child
    // inherits the variable and so works on the same data directory.
    setenv("SYNCWRIGHT_DATA_DIRECTORY", (top_ / "data").c_str(), 1);
    StartManager();
  }
  void TearDown() override {
    // The manager goes first, so that no session is still working in the folders while they are
    // deleted.
    manager_.reset();
    fs::remove_all(top_);
  }
  // The old manager object lives until the assignment at the end, so tests that restart call
  // Shutdown or reset first. If construction fails, the assertion leaves this helper and manager_
  // stays as it was.
  void StartManager() {
    auto m = Manager::NewManager({});
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = std::move(*m);
  }
  // Returns the new session's identifier, or "" after recording a test failure. Unless paused is
  // set, the session starts its first cycle on its own.
  std::string Create(Configuration c = {}, std::map<std::string, std::string> labels = {}, bool paused = false,
                     std::string name = "") {
    auto id = manager_->Create(base::Context::Background(), Local(top_ / "alpha"), Local(top_ / "beta"), c, {}, {},
                               name, labels, paused, "");
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : "";
  }
  // Long-polls the listing until the session's state satisfies done; fails after 60 s.
  State WaitFor(const std::string& id, const std::function<bool(const State&)>& done, const char* what) {
    // One deadline covers all the polls together, so a session that keeps changing state without
    // satisfying done still ends the wait.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    uint64_t index = 0;
    State last;
    while (true) {
      // Index 0 gets the current listing at once. Later passes hand back the index of the last
      // answer, so the call blocks until something changes and the loop does not spin.
      auto l = manager_->List(ctx, Named({id}), index);
      if (!l.ok()) {
        ADD_FAILURE() << "waiting for " << what << ": " << l.error().Message() << "; last status "
                      << MarshalText(last.status) << ", last error " << last.lastError;
        cancel();
        return last;
      }
      index = l->stateIndex;
      // Kept across passes so that a timeout can report where the session got stuck.
      if (!l->states.empty()) last = l->states.front();
      // The predicate runs after a listing arrives, not when a file appears. One that looks at the
      // file system therefore needs a state change after the file is in place.
      if (!l->states.empty() && done(last)) {
        cancel();
        return last;
      }
    }
  }
  // A flush needs a running synchronisation: wait until the session watches, then force a
  // cycle and wait for it.
  base::Error Cycle(const std::string& id) {
    WaitFor(id, [](const State& s) { return s.status == Status::Watching; }, "watching");
    return manager_->Flush(base::Context::Background(), Named({id}), "", false);
  }
  fs::path top_;
  std::unique_ptr<Manager> manager_;
};

// The first cycle merges two folders that share no path; the second carries an edit one way and a
// deletion the other; the last change is left to the watcher.
TEST_F(Sessions, ChangesTravelBothWaysAndFlushWaitsForTheCycle) {
  Write(top_ / "alpha" / "dir" / "a.txt", "from alpha");
  Write(top_ / "beta" / "b.txt", "from beta");
  auto id = Create();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands that the flush
  // succeeded.
  ASSERT_FALSE(Cycle(id));
  EXPECT_EQ(Read(top_ / "beta" / "dir" / "a.txt"), "from alpha");
  EXPECT_EQ(Read(top_ / "alpha" / "b.txt"), "from beta");

  // The edit and the deletion concern different paths, each changed on one side only, so neither
  // can conflict.
  Write(top_ / "beta" / "dir" / "a.txt", "edited in beta");
  fs::remove(top_ / "alpha" / "b.txt");
  ASSERT_FALSE(Cycle(id));
  EXPECT_EQ(Read(top_ / "alpha" / "dir" / "a.txt"), "edited in beta");
  EXPECT_FALSE(fs::exists(top_ / "beta" / "b.txt"));

  // A watched change needs no flush.
  Write(top_ / "alpha" / "watched", "w");
  WaitFor(id, [&](const State&) { return fs::exists(top_ / "beta" / "watched"); }, "the watched file");
  auto s = WaitFor(id, [](const State& s) { return s.status == Status::Watching; }, "watching");
  // Two flushes give at least two cycles. Watching can add more, so the count is a lower bound.
  EXPECT_GE(s.successfulCycles, 2u);
  EXPECT_TRUE(s.alphaState->connected && s.betaState->connected);
  // alpha now holds dir/a.txt and watched, as b.txt was deleted above: two files.
  EXPECT_EQ(s.alphaState->files, 2u);
}

TEST_F(Sessions, ARestartedManagerResumesTheSessionWithItsAncestor) {
  Write(top_ / "alpha" / "keep", "1");
  auto id = Create();
  // This cycle has to finish before the shutdown, since it records keep in the ancestor as a file
  // both sides hold.
  ASSERT_FALSE(Cycle(id));
  manager_->Shutdown();
  // While no manager runs, one side deletes a file: with the ancestor kept, the deletion
  // propagates instead of the file coming back.
  fs::remove(top_ / "beta" / "keep");
  // new is missing from the ancestor and counts as a creation, while keep is in the ancestor and
  // counts as a deletion. An empty ancestor would make keep look like a new file of alpha.
  Write(top_ / "beta" / "new", "2");
  StartManager();
  ASSERT_FALSE(Cycle(id));
  EXPECT_FALSE(fs::exists(top_ / "alpha" / "keep"));
  EXPECT_EQ(Read(top_ / "alpha" / "new"), "2");
}

TEST_F(Sessions, PauseResumeResetAndTerminate) {
  auto id = Create({}, {{"team", "a"}}, false, "named");
  ASSERT_FALSE(Cycle(id));
  ASSERT_FALSE(manager_->Pause(base::Context::Background(), Named({id}), ""));
  Session onDisk;
  // Reads the session's file directly, because the state in memory would not show that the pause
  // outlives the manager.
  ASSERT_FALSE(encoding::LoadAndUnmarshalProtobuf((top_ / "data" / "sessions" / id).string(), onDisk));
  EXPECT_TRUE(onDisk.paused());
  EXPECT_EQ(manager_->Flush(base::Context::Background(), Named({id}), "", false).Message(),
            "unable to flush session: session is paused");
  auto paused = manager_->List(base::Context::Background(), All(), 0);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->states.at(0).status, Status::Disconnected);
  EXPECT_TRUE(paused->states.at(0).session.paused());

  // A reset of a paused session rewrites only the archive.
  ASSERT_FALSE(manager_->Reset(base::Context::Background(), Named({id}), ""));
  EXPECT_TRUE(manager_->List(base::Context::Background(), All(), 0)->states.at(0).session.paused());

  // Written while the session is paused, so it reaches beta only if the resumed session scans
  // again.
  Write(top_ / "alpha" / "after", "x");
  ASSERT_FALSE(manager_->Resume(base::Context::Background(), Named({id}), ""));
  ASSERT_FALSE(Cycle(id));
  EXPECT_TRUE(fs::exists(top_ / "beta" / "after"));

  selection::Selection byLabel;
  // The session is labelled team=a. A well-formed selector that matches nothing yields an empty
  // listing, unlike an unmatched specification, which is an error.
  byLabel.set_labelselector("team=b");
  EXPECT_TRUE(manager_->List(base::Context::Background(), byLabel, 0)->states.empty());
  byLabel.set_labelselector("team in (");
  EXPECT_TRUE(manager_->Pause(base::Context::Background(), byLabel, "")
                  .Message()
                  .starts_with("unable to locate requested sessions: unable to parse label selector: "));
  // The identifier that does match does not excuse the other one, and the message names the
  // specification at fault.
  EXPECT_EQ(manager_->Pause(base::Context::Background(), Named({id, "nope"}), "").Message(),
            "unable to locate requested sessions: specification \"nope\" did not match any sessions");
  // A selection with no field set is refused and is not taken to mean all sessions.
  EXPECT_EQ(manager_->Pause(base::Context::Background(), selection::Selection{}, "").Message(),
            "unable to locate requested sessions: invalid session selection");

  ASSERT_FALSE(manager_->Terminate(base::Context::Background(), Named({id}), ""));
  // Terminating removes both the session's file and its archive, where pausing and shutting down
  // keep them.
  EXPECT_FALSE(fs::exists(top_ / "data" / "sessions" / id));
  EXPECT_FALSE(fs::exists(top_ / "data" / "archives" / id));
  EXPECT_FALSE(manager_->List(base::Context::Background(), Named({id}), 0).ok());
}

// Each case synchronises two files, damages alpha's root in one way and expects the matching halt,
// with beta's copies still in place.
TEST_F(Sessions, RootSafetyChecksHaltWithoutTouchingEitherSide) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& alpha)> edit;
    Status want;
  };
  const Case cases[] = {
      {"emptied", [](const fs::path& a) { fs::remove_all(a); fs::create_directories(a); }, Status::HaltedOnRootEmptied},
      {"deleted", [](const fs::path& a) { fs::remove_all(a); }, Status::HaltedOnRootDeletion},
      {"type change", [](const fs::path& a) { fs::remove_all(a); Write(a, "now a file"); }, Status::HaltedOnRootTypeChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left alpha as a directory, a plain file or nothing at all;
    // remove_all copes with each of them.
    fs::remove_all(top_ / "alpha");
    fs::remove_all(top_ / "beta");
    Write(top_ / "alpha" / "one", "1");
    Write(top_ / "alpha" / "two", "2");
    fs::create_directories(top_ / "beta");
    Configuration noWatch;
    // Without watching, the edit does not start a cycle by itself. In the "emptied" case a watcher
    // could scan between the removal and the new directory and see a deleted root instead.
    noWatch.set_watchmode(static_cast<int32_t>(WatchMode::NoWatch));
    auto id = Create(noWatch);
    ASSERT_FALSE(Cycle(id));
    // Shows that beta really received the files; otherwise their presence after the halt would
    // prove nothing.
    ASSERT_TRUE(fs::exists(top_ / "beta" / "two"));
    c.edit(top_ / "alpha");
    // The outcome of this flush is left open, since its purpose is to start the cycle that halts.
    // The status checked next is what counts.
    manager_->Flush(base::Context::Background(), Named({id}), "", false).IgnoreError();
    auto s = WaitFor(id, [&](const State& s) { return s.status == c.want; }, c.name);
    EXPECT_TRUE(fs::exists(top_ / "beta" / "one"));
    EXPECT_TRUE(fs::exists(top_ / "beta" / "two"));
    EXPECT_EQ(manager_->Flush(base::Context::Background(), Named({id}), "", false).Message(),
              "unable to flush session: session is not currently able to synchronize");
    // The next case uses the same two folders, so the halted session must be gone before they are
    // rebuilt.
    ASSERT_FALSE(manager_->Terminate(base::Context::Background(), Named({id}), ""));
  }
}

TEST_F(Sessions, TheManagerSkipsWhatItCannotLoad) {
  // Created paused, so that no synchronisation runs while the test plants files in the data
  // directory.
  auto id = Create({}, {}, true);
  manager_->Shutdown();
  Write(top_ / "data" / "sessions" / "notes", "x");
  std::string corrupt = id;
  // Keeps the identifier's length and changes one character: 'a' becomes 'b', anything else
  // becomes 'a'. The name therefore differs from id, and the real session's file is not
  // overwritten.
  corrupt[10] = corrupt[10] == 'a' ? 'b' : 'a';
  Write(top_ / "data" / "sessions" / corrupt, "\xff\xff not a session");
  // What a write killed before its rename leaves behind.
  Write(top_ / "data" / "sessions" / ".syncwright-temporary-atomic-write123", "half a session");
  Write(top_ / "data" / "archives" / ".syncwright-temporary-atomic-write456", "half an archive");
  StartManager();
  auto l = manager_->List(base::Context::Background(), All(), 0);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->states.size(), 1u);
  EXPECT_EQ(l->states[0].session.identifier(), id);
  // A session file that does not load is skipped but kept, while leftovers of interrupted writes
  // are deleted.
  EXPECT_TRUE(fs::exists(top_ / "data" / "sessions" / corrupt));
  EXPECT_FALSE(fs::exists(top_ / "data" / "sessions" / ".syncwright-temporary-atomic-write123"));
  EXPECT_FALSE(fs::exists(top_ / "data" / "archives" / ".syncwright-temporary-atomic-write456"));
  EXPECT_TRUE(fs::exists(top_ / "data" / "archives" / id)) << "the session's own archive went with the leftovers";
}

TEST_F(Sessions, ListingIsALongPoll) {
  // A paused session has no cycles to change its state, so the second listing below has nothing to
  // wake it.
  auto id = Create({}, {}, true);
  auto first = manager_->List(base::Context::Background(), All(), 0);
  ASSERT_TRUE(first.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto quiet = manager_->List(ctx, All(), first->stateIndex);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().Message(), "unable to track state changes: context deadline exceeded");
  // Starts as an error, so the check below fails if the task never stores an answer.
  base::Result<Listing> woken = base::Error::New("not run");
  {
    // The task is joined at the end of this block, which makes woken ready to read. If Resume runs
    // before the listing starts, the index is already stale and List returns without blocking.
    base::Task waiter("lister", [&] { woken = manager_->List(base::Context::Background(), All(), first->stateIndex); });
    ASSERT_FALSE(manager_->Resume(base::Context::Background(), Named({id}), ""));
  }
  ASSERT_TRUE(woken.ok()) << woken.error().Message();
  EXPECT_NE(woken->stateIndex, first->stateIndex);
}

TEST_F(Sessions, SyncignoreExcludesAndItsChangeReconnects) {
  Configuration c;
  c.set_ignoresyntax(static_cast<int32_t>(core::ignore::Syntax::Norvak));
  Write(top_ / "alpha" / ".syncignore", "*.log\n");
  Write(top_ / "alpha" / "a.log", "log");
  Write(top_ / "alpha" / "a.txt", "txt");
  std::map<std::string, std::string> labels{{"com.norvak.syncwright.features.syncignore", "enabled"}};
  auto id = Create(c, labels);
  ASSERT_FALSE(Cycle(id));
  EXPECT_TRUE(fs::exists(top_ / "beta" / "a.txt"));
  EXPECT_FALSE(fs::exists(top_ / "beta" / "a.log"));

  // The new pattern frees a.log and excludes a.txt. a.log can reach beta only once the session has
  // connected again with the new patterns.
  Write(top_ / "alpha" / ".syncignore", "*.txt\n");
  WaitFor(id, [&](const State&) { return fs::exists(top_ / "beta" / "a.log"); }, "the reconnection");

  // Another ignore syntax refuses the feature; a capitalised value leaves it off.
  auto refused = manager_->Create(base::Context::Background(), Local(top_ / "alpha"), Local(top_ / "beta"), {}, {}, {},
                                  "", labels, true, "");
  // The labels are those accepted above; the configuration differs in leaving the ignore syntax
  // unset.
  EXPECT_EQ(refused.error().Message(), ".syncignore functionality only support with Norvak-style ignore syntax");
  EXPECT_TRUE(manager_->Create(base::Context::Background(), Local(top_ / "alpha"), Local(top_ / "beta"), {}, {}, {}, "",
                               {{"com.norvak.syncwright.features.syncignore", "Enabled"}}, true, "")
                  .ok());
}

// Every regular file below root by its relative path, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Directories are not recorded, so two trees that differ only in empty directories compare as
  // equal.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = Read(e.path());
  return out;
}

// The paths where two trees differ, "" when they are equal.
std::string Differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  // With got {a, b} and want {a, c}, and a the same in both, the result is "extra b" and "missing
  // c", one per line.
  std::string out;
  for (const auto& [path, bytes] : got)
    if (!want.count(path)) out += "extra " + path + "\n";
    else if (want.at(path) != bytes) out += "changed " + path + " (" + std::to_string(bytes.size()) + " bytes)\n";
  for (const auto& [path, bytes] : want)
    if (!got.count(path)) out += "missing " + path + "\n";
  // The cut keeps a failure message readable. It cannot turn a difference into "", so a comparison
  // with "" stays exact.
  return out.substr(0, 2000);
}

// Another process changes the tree during the walk, so errors come back as codes and not as
// exceptions. A missing root or a vanished entry may read as "no file yet", and the caller polls
// again.
bool AnyFileBelow(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

// The daemon's process killed in the first cycle, while it stages and while it moves files
// into place: the next start loads the session, resumes it, and both sides end with every file
// of either, none of them half-written.
TEST_F(Sessions, ADaemonKilledMidCycleLosesNothingAndTheNextStartFinishes) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& top)> killNow;
    // Staging 48 MiB outlasts the poll by far; moving files into place may not.
    bool surelyMidCycle;
  };
  const Case cases[] = {
      {"staging", [](const fs::path& top) { return AnyFileBelow(top / "data" / "staging"); }, true},
      {"moving into place", [](const fs::path& top) { return AnyFileBelow(top / "beta" / "big") || AnyFileBelow(top / "beta" / "small"); },
       false},
  };
  const std::string big(1 << 20, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager from SetUp or from the previous case is still running, and it has to be gone
    // before its data is removed and the process forks.
    manager_.reset();
    fs::remove_all(top_);
    // The index at the end of each file makes the 48 contents distinct, so no two files share a
    // digest.
    for (int i = 0; i < 48; ++i) Write(top_ / "alpha" / "big" / ("file" + std::to_string(i)), big + std::to_string(i));
    for (int i = 0; i < 200; ++i)
      Write(top_ / "alpha" / "small" / ("d" + std::to_string(i % 10)) / std::to_string(i), "alpha " + std::to_string(i));
    // The paths of the two sides do not overlap: 48 + 200 files in alpha and 20 in beta give 268
    // in the union, with no conflict to resolve.
    for (int i = 0; i < 20; ++i) Write(top_ / "beta" / "own" / std::to_string(i), "beta " + std::to_string(i));
    // Taken before the fork, because the child starts to change both folders as soon as its
    // session runs.
    const auto alphaBefore = Tree(top_ / "alpha");
    const auto betaBefore = Tree(top_ / "beta");

    // The child is the daemon: no manager of this process may run while it forks, and the
    // process's event loop stops first, as its threads would not follow into the child, which
    // starts a loop of its own.
    base::StopProcessTasks();
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto m = Manager::NewManager({});
      // The child leaves through _exit, so it runs none of the parent's exit handlers or test
      // reporting. The code shows up in the parent's message as a wait status: 2 as 512, 3 as 768.
      if (!m.ok()) _exit(2);
      if (!(*m)->Create(base::Context::Background(), Local(top_ / "alpha"), Local(top_ / "beta"), {}, {}, {}, "killed",
                        {}, false, "")
               .ok())
        _exit(3);
      // Keeps the child and its manager alive while the manager's threads do the work, until the
      // kill.
      for (;;) ::pause();
    }
    // A failed assertion returns from the test at once; this guard then kills and collects the
    // child.
    struct Reap {
      pid_t pid;
      ~Reap() {
        // 0 means disarmed. Passing it to kill would signal the whole process group, this test
        // included.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{daemon};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!c.killNow(top_)) {
      int status = 0;
      // With WNOHANG, 0 means that the child is still running.
      ASSERT_EQ(::waitpid(daemon, &status, WNOHANG), 0) << "the daemon ended before the kill, status " << status;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cycle did not get there within 60 s";
      std::this_thread::sleep_for(1ms);
    }
    reap.pid = 0;
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    // Once the child is collected none of its threads can write any more, so the trees read below
    // hold still.
    ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
    if (c.surelyMidCycle) {
      // A finished cycle would leave all 268 files in beta, so a smaller count shows that the kill
      // came in time.
      ASSERT_LT(Tree(top_ / "beta").size(), alphaBefore.size() + betaBefore.size()) << "the cycle ended before the kill";
    }
    // Each side still holds its own files, and whatever it got from the other is whole.
    auto want = alphaBefore;
    want.insert(betaBefore.begin(), betaBefore.end());
    for (const auto& [side, own] : {std::pair{"alpha", &alphaBefore}, std::pair{"beta", &betaBefore}}) {
      const auto held = Tree(top_ / side);
      for (const auto& [path, bytes] : *own) EXPECT_TRUE(held.count(path)) << side << "/" << path << " lost at the kill";
      // Any path outside the union fails too, so a temporary file left in either folder is caught
      // as well as a half-written one.
      for (const auto& [path, bytes] : held)
        EXPECT_TRUE(want.count(path) && want.at(path) == bytes) << side << "/" << path << " after the kill: " << bytes.size() << " bytes";
    }

    StartManager();
    auto l = manager_->List(base::Context::Background(), All(), 0);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    ASSERT_EQ(l->states.size(), 1u) << "the session file did not load";
    EXPECT_EQ(l->states[0].session.name(), "killed");
    const std::string id = l->states[0].session.identifier();
    // The session was created unpaused, so the new manager resumes it by itself and Cycle only has
    // to wait and flush.
    ASSERT_FALSE(Cycle(id));
    EXPECT_EQ(Differences(Tree(top_ / "alpha"), want), "") << "in alpha";
    EXPECT_EQ(Differences(Tree(top_ / "beta"), want), "") << "in beta";
    auto s = WaitFor(id, [](const State& s) { return s.status == Status::Watching; }, "watching");
    EXPECT_TRUE(s.conflicts.empty());
    EXPECT_TRUE(s.lastError.empty()) << s.lastError;
  }
}

// An endpoint over a real folder whose transitions can be made to fail.
std::atomic<bool> failAlphaTransitions{false};

// Passes each call on to the real endpoint, except that Transition fails while the flag is set.
// The flag is atomic because the test sets it while the session's own threads read it.
class FaultyEndpoint final : public endpoint::Endpoint {
 public:
  explicit FaultyEndpoint(std::unique_ptr<endpoint::Endpoint> inner) : inner_(std::move(inner)) {}
  base::Error Poll(const base::Context& ctx) override { return inner_->Poll(ctx); }
  endpoint::ScanResult Scan(const base::Context& ctx, const core::EntryPtr& ancestor, bool full) override {
    return inner_->Scan(ctx, ancestor, full);
  }
  base::Error Shutdown() override { return inner_->Shutdown(); }
  base::Result<endpoint::StageResult> Stage(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& digests) override {
    return inner_->Stage(paths, digests);
  }
  base::Error Supply(const std::vector<std::string>& paths, const std::vector<rsync::Signature>& signatures,
                     rsync::Receiver& receiver) override {
    return inner_->Supply(paths, signatures, receiver);
  }
  base::Result<endpoint::TransitionResult> Transition(const base::Context& ctx,
                                                      const std::vector<core::Change>& changes) override {
    // Returns before the inner endpoint is called, so a failed transition leaves alpha's folder
    // untouched.
    if (failAlphaTransitions) return base::Error::New("injected");
    return inner_->Transition(ctx, changes);
  }

 private:
  std::unique_ptr<endpoint::Endpoint> inner_;
};

class FaultyHandler final : public ProtocolHandler {
 public:
  base::Result<std::unique_ptr<endpoint::Endpoint>> Connect(const base::Context& ctx, logging::Logger logger,
                                                            const url::URL& u, const std::string& prompter,
                                                            const std::string& session, Version version,
                                                            const Configuration& configuration, bool alpha) override {
    url::URL local = u;
    // The protocol has to change before connect is called: with SSH kept, connect would come back
    // to this handler without end.
    local.set_protocol(::url::Local);
    local.clear_host();
    auto e = connect(ctx, std::move(logger), local, prompter, session, version, configuration, alpha);
    if (!e.ok()) return e.error();
    return std::unique_ptr<endpoint::Endpoint>(new FaultyEndpoint(std::move(*e)));
  }
};

TEST_F(Sessions, AFailedSideKeepsWhatTheOtherSideAppliedInTheAncestor) {
  // SSH, whose handler every test that uses it enters anew; Norvak stays without one.
  RegisterProtocolHandler(::url::SSH, std::make_shared<FaultyHandler>());
  Write(top_ / "alpha" / "a1", "a");
  Write(top_ / "beta" / "b1", "b");
  url::URL alpha = Local(top_ / "alpha");
  alpha.set_protocol(::url::SSH);
  alpha.set_host("faulty");
  // Set before Create, since the session is not paused and its first cycle can begin at once.
  failAlphaTransitions = true;
  auto id = manager_->Create(base::Context::Background(), alpha, Local(top_ / "beta"), {}, {}, {}, "", {}, false, "");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  WaitFor(*id, [](const State& s) { return s.lastError == "unable to apply changes to alpha: injected"; },
          "the failed alpha transition");
  EXPECT_EQ(Read(top_ / "beta" / "a1"), "a");
  EXPECT_FALSE(fs::exists(top_ / "alpha" / "b1"));
  auto archive = core::LoadArchive((top_ / "data" / "archives" / *id).string());
  ASSERT_TRUE(archive.ok());
  ASSERT_TRUE(archive->content && archive->content->contents);
  // a1 is on both sides and belongs in the ancestor. b1 is still missing from alpha; if it were
  // recorded, the next cycle would take its absence for a deletion and remove it from beta.
  EXPECT_TRUE(archive->content->contents->contains("a1"));
  EXPECT_FALSE(archive->content->contents->contains("b1"));
  failAlphaTransitions = false;
  // No flush is requested here, so the session has to retry the failed cycle by itself.
  WaitFor(*id, [&](const State&) { return fs::exists(top_ / "alpha" / "b1"); }, "the retried cycle");
  EXPECT_EQ(Read(top_ / "alpha" / "b1"), "b");
  EXPECT_EQ(Read(top_ / "beta" / "a1"), "a");
}

TEST(Syncignore, DigestAndHandler) {
  auto dir = fs::temp_directory_path() / ("syncignore-" + std::to_string(getpid()));
  // A directory with the file's name counts as having no ignore file: the handler is created and
  // its digest is empty.
  fs::create_directories(dir / ".syncignore");
  auto asDirectory = newSyncignoreAwareConnectHandler(dir.string());
  ASSERT_TRUE(asDirectory.ok());
  EXPECT_TRUE(asDirectory->digest.empty());
  fs::remove_all(dir / ".syncignore");
  // An empty digest stands for "no file", so a file that is still absent is no change.
  EXPECT_FALSE(*syncignoreChanged(dir.string(), ""));
  Write(dir / ".syncignore", "a\n");
  auto first = newSyncignoreAwareConnectHandler(dir.string());
  EXPECT_EQ(first->digest.size(), 16u);
  EXPECT_FALSE(*syncignoreChanged(dir.string(), first->digest));
  Write(dir / ".syncignore", "b\n");
  EXPECT_TRUE(*syncignoreChanged(dir.string(), first->digest));
  fs::remove_all(dir);
}

TEST(Connect, UnknownProtocolsAndHandlerFailures) {
  url::URL u;
  u.set_protocol(::url::Norvak);
  auto e = connect(base::Context::Background(), {}, u, "", "s", Version::Version1, {}, true);
  EXPECT_EQ(e.error().Message(), "unknown protocol: Norvak");
  class Failing : public ProtocolHandler {
   public:
    base::Result<std::unique_ptr<endpoint::Endpoint>> Connect(const base::Context&, logging::Logger, const url::URL&,
                                                              const std::string&, const std::string&, Version,
                                                              const Configuration&, bool) override {
      return base::Error::New("agent unreachable");
    }
  };
  // Handlers are registered for the whole process, so this one takes the place of whatever another
  // test registered for SSH.
  RegisterProtocolHandler(::url::SSH, std::make_shared<Failing>());
  u.set_protocol(::url::SSH);
  auto failed = connect(base::Context::Background(), {}, u, "", "s", Version::Version1, {}, true);
  EXPECT_EQ(failed.error().Message(), "unable to connect to endpoint: agent unreachable");

  // The local endpoint's own refusal says which side failed.
  u.set_protocol(::url::Local);
  u.set_path(fs::temp_directory_path().string());
  Configuration owned;
  owned.set_defaultowner("no-such-user-here");
  auto local = connect(base::Context::Background(), {}, u, "", "s", Version::Version1, owned, true);
  ASSERT_FALSE(local.ok());
  // Only the beginning is compared, as the rest of the message comes from the failed lookup of the
  // owner.
  EXPECT_TRUE(local.error().Message().starts_with(
      "unable to connect to endpoint: unable to create local endpoint: unable to create ownership specification: "))
      << local.error().Message();
}

}  // namespace
}  // namespace norvak::sync::synchronization
