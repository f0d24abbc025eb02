/*
 * Tests the refresh schedule, the loop that follows it and the updater that drives both. Schedule
 * cases pass one fixed time to the state machine and read back the wait, so they need no sleeping.
 * Refresher cases use scripted downloaders that count their calls under a mutex and signal a
 * condition variable, which lets a test wait for the nth download. The updater case records proxy
 * and VM calls in one list, since their order is what it checks. State files live in a temporary
 * directory per test.
 */
#include "common/cmd/corehost/internal/registryaccess/refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>

#include "base/task.h"
#include "common/cmd/corehost/internal/registryaccess/updater.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::corehost::registryaccess {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

struct stateDir {
  fs::path path;
  stateDir() {
    std::string tmpl = (fs::temp_directory_path() / "vetgate-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~stateDir() { fs::remove_all(path); }
  // Only names the file; nothing creates it, so a test starts without saved state.
  std::string file() const { return (path / "vetgate-state.json").string(); }
};

// Answers from a list of outcomes, one per download; counts the downloads.
struct scriptedDownloader : Downloader {
  // Guards calls and wakes waiters through cv; heldDownloader uses the same pair.
  std::mutex m;
  std::condition_variable cv;
  std::vector<base::Error> outcomes;
  int calls = 0;
  base::Result<Times> Download() override {
    std::lock_guard l(m);
    // Downloads past the end of the list succeed, so an empty list means success each time.
    base::Error err = calls < int(outcomes.size()) ? outcomes[calls] : base::Error{};
    ++calls;
    cv.notify_all();
    if (err) return err;
    registryaccesstypes::Download d{true, registryaccesstypes::DefaultTimes(), {{registryaccesstypes::ParseValue("registry.example")}}};
    // Does what a real download does for its callers: the updater test reads the enabled policy
    // back through the cache.
    updateCachedPolicy(d);
    return d.Times;
  }
  bool waitCalls(int n) {
    std::unique_lock l(m);
    // The limit turns a download that never comes into a failed check and not a hanging test.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard l(m);
    return calls;
  }
};

TEST(Schedule, OutcomesBackOffAndPersistence) {
  stateDir dir;
  auto now = base::Now();
  stateMachine s(registryaccesstypes::DefaultTimes(now), dir.file());
  // With no random part the waits are exact and can be compared for equality.
  s.spread = [](base::Duration) { return base::Duration{}; };
  EXPECT_EQ(s.UntilRefreshNeeded(now), base::Duration{}) << "no state file: due at once";

  s.onSuccessfulDownload(now, registryaccesstypes::DefaultTimes(now));
  EXPECT_EQ(s.UntilRefreshNeeded(now), hours(12));
  registryaccesstypes::StateMachine saved;
  // ReadFile returns an error, so false means the file was there and could be parsed.
  ASSERT_FALSE(jsonutil::ReadFile(dir.file(), saved));
  EXPECT_FALSE(saved.Offline);
  EXPECT_FALSE(saved.LoggedOut);
  EXPECT_EQ(saved.LastHubDownRetryInterval, base::Duration{});

  // Service down: 1, 2, 4, 8, 16, 24, 24 h; a network failure keeps the back-off but retries in 1 h.
  std::vector<int> want = {1, 2, 4, 8, 16, 24, 24};
  // The same now serves for all steps, because the back-off grows from the stored interval and not
  // from the time passed. After 16 h the doubled 32 h is cut to 24 h.
  for (int h : want) {
    s.onFailedHubDown(now);
    EXPECT_EQ(s.UntilRefreshNeeded(now), hours(h));
  }
  s.onFailedInternetDown(now);
  EXPECT_EQ(s.UntilRefreshNeeded(now), hours(1));
  // The back-off is still at its cap after the network failure; only the success further down
  // clears it.
  EXPECT_EQ(s.state.LastHubDownRetryInterval, hours(24));
  s.onFailedLoggedOut(now);
  EXPECT_TRUE(s.state.LoggedOut);
  EXPECT_TRUE(s.state.Offline) << "a failure clears no flag";
  s.onSuccessfulDownload(now, registryaccesstypes::DefaultTimes(now));
  EXPECT_EQ(s.state.LastHubDownRetryInterval, base::Duration{});
  EXPECT_FALSE(s.state.Offline || s.state.LoggedOut);

  // Across a restart the saved Next holds.
  stateMachine again(registryaccesstypes::DefaultTimes(now), dir.file());
  // The random part plays no role here: loading only reads Next, and the last save was made with a
  // spread of zero.
  EXPECT_EQ(again.UntilRefreshNeeded(now), hours(12));
  // The spread stays below the interval.
  stateMachine spread(registryaccesstypes::DefaultTimes(now), (dir.path / "spread.json").string());
  // Uses the real random spread: a 1 h retry plus a part below 1 h must land from 1 h up to, but
  // not at, 2 h. The draws are repeated because one could pass by luck.
  for (int i = 0; i < 50; ++i) {
    spread.onFailedInternetDown(now);
    auto d = spread.UntilRefreshNeeded(now);
    EXPECT_GE(d, hours(1));
    EXPECT_LT(d, hours(2));
  }
  // A member of the wrong type: warned, and the schedule still works.
  std::ofstream(dir.file()) << R"({"Offline": "yes"})";
  stateMachine corrupt(registryaccesstypes::DefaultTimes(now), dir.file());
  corrupt.onFailedInternetDown(now);
  EXPECT_TRUE(corrupt.state.Offline);
}

TEST(Schedule, StatusTexts) {
  stateDir dir;
  auto now = base::Now();
  stateMachine s(registryaccesstypes::DefaultTimes(now), dir.file());
  EXPECT_TRUE(s.String(now).starts_with("Vetgate policy refresh is due on ")) << s.String(now);
  s.state.Offline = true;
  // The default times put the refresh at 12 h, so 13 h is past it but within the grace period, and
  // 25 h is past both. Offline is set for the middle case only, to show that it wins over the
  // grace text.
  EXPECT_EQ(s.String(now + hours(13)), "Norvak Desktop cannot contact Norvak Hub to download the latest configuration.");
  s.state.Offline = false;
  EXPECT_TRUE(s.String(now + hours(13)).starts_with("Vetgate configuration is out-of-date and must be refreshed before"));
  EXPECT_TRUE(s.String(now + hours(25)).ends_with("grace period has been exceeded. Please reconnect to the Internet and refresh."));
}

TEST(Refresher, StartStopAndNow) {
  stateDir dir;
  auto d = std::make_shared<scriptedDownloader>();
  refresher r(NewStateMachine(registryaccesstypes::DefaultTimes(), dir.file()), d);
  r.restrictionEnabled = [] { return true; };
  // Replaces the probe made after a failed download, so the test doesn't depend on the network.
  r.hubResponding = [] { return 0; };
  r.Stop();  // stopped: returns at once
  ASSERT_FALSE(r.Now());
  EXPECT_EQ(d->count(), 1) << "Now on a stopped refresher downloads once";
  r.Start();
  // The second Start finds the loop running and must change nothing.
  r.Start();
  // The success scheduled the next attempt about 12 h away: the loop waits, and stops at once.
  r.Stop();
  EXPECT_EQ(d->count(), 1);

  // Without a state file the first Start refreshes at once.
  auto fresh = std::make_shared<scriptedDownloader>();
  // A state file of its own: the first refresher's holds a Next many hours away, which would keep
  // this one waiting.
  refresher first(NewStateMachine(registryaccesstypes::DefaultTimes(), (dir.path / "other.json").string()), fresh);
  first.hubResponding = [] { return 0; };
  first.Start();
  // Waits before calling Now, which would otherwise cancel the first timer before it fired and
  // leave the count at 1.
  ASSERT_TRUE(fresh->waitCalls(1)) << "the first Start did not download";
  ASSERT_FALSE(first.Now());
  EXPECT_EQ(fresh->count(), 2);
  first.Stop();
}

// Always due again soon: the refresher's own timing, apart from the schedule's.
struct dueSoon : StateMachine {
  bool IsValid() override { return true; }
  std::string String() override { return ""; }
  base::Duration UntilRefreshNeeded(base::Time) override { return std::chrono::milliseconds(5); }
  void onFailedHubDown(base::Time) override {}
  void onFailedInternetDown(base::Time) override {}
  void onFailedLoggedOut(base::Time) override {}
  void onSuccessfulDownload(base::Time, const Times&) override {}
};

// Holds the download it is told to until released.
struct heldDownloader : scriptedDownloader {
  // Counts from 1: holdAt 3 holds the third download, and 0 holds none.
  int holdAt = 0;
  bool released = false;
  base::Result<Times> Download() override {
    {
      std::unique_lock l(m);
      if (calls + 1 == holdAt) {
        // Counted before the wait, so waitCalls returns while the download is still held. The wait
        // gives m up, which lets count and release in.
        ++calls;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        return base::Error::New("held");
      }
    }
    // Outside the block above, because the base version locks m again and the mutex is not
    // recursive.
    return scriptedDownloader::Download();
  }
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
};

// Refreshes follow each other as they fall due; a Stop while one is downloading waits for it,
// and none follows it, failed as it has.
TEST(Refresher, RefreshesWhenDueAndStopWaitsForTheDownloadInFlight) {
  stateDir dir;
  updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
  auto d = std::make_shared<heldDownloader>();
  // Two downloads succeed and prove the loop repeats; the third stays in flight for Stop to meet.
  d->holdAt = 3;
  refresher r(std::make_unique<dueSoon>(), d);
  r.hubResponding = [] { return 0; };
  r.Start();
  ASSERT_TRUE(d->waitCalls(3)) << "the refreshes did not follow each other";
  std::atomic<bool> stopped{false};
  // Stop blocks until the download ends, so it needs a thread of its own while the test checks and
  // releases.
  std::thread stopper([&] {
    r.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped) << "Stop returned while a download was in flight";
  d->release();
  stopper.join();
  // Six times the 5 ms wait, enough for a wrongly armed timer to fire and raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(d->count(), 3) << "a refresh ran after Stop";
}

// The VM update loop retries while the forwarder fails, and ends with the updater's context.
TEST(Updater, OrdersProxyThenVMAndEndsWithItsContext) {
  stateDir dir;
  updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool vmUp = false;
  auto record = [&](std::string e) {
    std::lock_guard l(m);
    events.push_back(std::move(e));
    cv.notify_all();
  };
  auto waitFor = [&](size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return events.size() >= n; });
  };
  bool restricted = false;
  auto d = std::make_shared<scriptedDownloader>();
  UpdaterOptions o;
  o.statePath = dir.file();
  o.restrictionEnabled = [&] { return restricted; };
  o.tunnelryCIDR = [] { return "192.168.65.0/24"; };
  o.vmRetry = std::chrono::milliseconds(5);
  o.setHTTPProxy = [&](const Download& p) { record(p.Enabled ? "proxy enabled" : "proxy disabled"); };
  // Takes the lock itself and doesn't call record, so that vmUp is read and the event stored in
  // one step.
  o.refreshVM = [&](const base::Context&) {
    std::lock_guard l(m);
    events.push_back(vmUp ? "vm refreshed" : "vm down");
    cv.notify_all();
    return vmUp ? base::Error{} : base::Errorf("forwarder not up");
  };
  Updater u(d, o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error runErr;
  base::Task run("updater", [&, ctx = ctx] { runErr = u.Run(ctx); });

  u.LoginUpdated("user");
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard l(m);
    EXPECT_EQ(events[0], "proxy disabled") << "no restriction: the disabled decision";
    EXPECT_EQ(events[1], "vm down");
  }
  EXPECT_EQ(d->count(), 0) << "no restriction: nothing downloaded";
  // The VM is down: the update keeps trying until the context ends, and Run returns.
  ASSERT_TRUE(waitFor(5));
  cancel();
  run.Join();
  EXPECT_FALSE(runErr);

  // With a restriction a sign-in downloads once, then tells the proxy, then the VM.
  {
    // The first run has been joined, so none of its late events can land in the cleared list.
    std::lock_guard l(m);
    events.clear();
    vmUp = true;
  }
  restricted = true;
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  base::Task run2("updater", [&, ctx = ctx2] { u.Run(ctx).IgnoreError(); });
  // The same Updater is run a second time with a new context, so a finished Run must leave it
  // usable.
  u.LoginUpdated("user");
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard l(m);
    EXPECT_EQ(events, (std::vector<std::string>{"proxy enabled", "vm refreshed"}));
  }
  EXPECT_EQ(d->count(), 1);
  // An empty name is a sign-out, which stops the refresher but calls neither proxy nor VM.
  u.LoginUpdated("");
  {
    std::lock_guard l(m);
    EXPECT_EQ(events.size(), 2u) << "a sign-out pushes nothing";
  }
  cancel2();
  run2.Join();
  updateCachedPolicy({false, registryaccesstypes::DefaultTimes(), registryaccesstypes::AllowAll()});
}

}  // namespace
}  // namespace norvak::corehost::registryaccess
