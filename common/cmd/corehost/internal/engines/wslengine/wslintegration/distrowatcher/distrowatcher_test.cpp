#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/distrowatcher/distrowatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher {
namespace {

using platform::RegistryRoot;
const base::Context kBg = base::Context::Background();

// Registers a distribution the way WSL does.
void registerDistro(const std::string& id, const std::string& name, uint64_t version, uint64_t state = 1) {
  std::string key = std::string(kLxssKey) + "\\" + id;
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, key, "DistributionName", name));
  ASSERT_FALSE(platform::SetIntegerValue(RegistryRoot::CurrentUser, key, "Version", version));
  ASSERT_FALSE(platform::SetIntegerValue(RegistryRoot::CurrentUser, key, "State", state));
}

void setDefault(const std::string& id) {
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, kLxssKey, "DefaultDistribution", id));
}

// Waits (up to a minute) until n log lines hold part.
bool awaitLog(const std::string& part, size_t n) {
  return testmain::WaitUntil([&] { return logger::testing::CapturedLog::Get().Matching(part).size() >= n; });
}

class ScriptedReporter : public ErrorReporter {
 public:
  base::Result<std::string> ReportErrorToUser(const base::Context&, const base::Error& err) override {
    std::lock_guard l(mu);
    shown.push_back(err.Message());
    if (onShow) onShow();
    if (answers.empty()) return base::Error::New("no dialog");
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  size_t count() {
    std::lock_guard l(mu);
    return shown.size();
  }
  std::mutex mu;
  std::vector<std::string> answers, shown;
  std::function<void()> onShow;
};

TEST(ScrapeTest, ReadsTheRegisteredDistributions) {
  platform::testing::ScopedFolders folders;
  auto [none, err] = scrapeWslDistrosFromRegistry();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << "the key is missing";

  registerDistro("{1}", "Ubuntu", 2);
  auto [unset, uerr] = scrapeWslDistrosFromRegistry();
  EXPECT_TRUE(unset.empty());
  EXPECT_FALSE(uerr) << "no default distribution: none registered";

  setDefault("{1}");
  registerDistro("{2}", "Legacy", 1);
  registerDistro("{3}", "Installing", 2, 3);
  registerDistro("{4}", "Odd", 7);
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, std::string(kLxssKey) + "\\{5}", "Other", "x"));
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, std::string(kLxssKey) + "\\{6}", "State", "text"));
  auto [set, serr] = scrapeWslDistrosFromRegistry();
  EXPECT_FALSE(serr);
  EXPECT_EQ(set, (DistroMap{{"Ubuntu", {true, "Ubuntu", "Running", 2}}, {"Legacy", {false, "Legacy", "Running", 1}}}));
}

// The registry's watcher, telling when its watch runs: a change made before is not one the
// watcher can see.
class ArmedWatcher : public windows::registry::RegistryKeyWatcher {
 public:
  explicit ArmedWatcher(std::shared_ptr<windows::registry::RegistryKeyWatcher> inner) : inner_(std::move(inner)) {}
  void Stop() override { inner_->Stop(); }
  base::Result<windows::registry::WatchResult> Watch(const base::Context& ctx, std::function<void()> callback) override {
    auto result = inner_->Watch(ctx, std::move(callback));
    armed_ = true;
    return result;
  }
  bool armed() const { return armed_; }

 private:
  std::shared_ptr<windows::registry::RegistryKeyWatcher> inner_;
  std::atomic<bool> armed_{false};
};

TEST(DistroWatcherTest, SignalsChangesOfTheRegisteredSetOnly) {
  platform::testing::ScopedFolders folders;
  registerDistro("{1}", "Ubuntu", 2);
  setDefault("{1}");
  auto reporter = std::make_shared<ScriptedReporter>();
  auto watcher = std::make_shared<ArmedWatcher>(windows::registry::NewRegistryKeyWatcher(kLxssKey));
  auto w = NewDistroWatcher(reporter, watcher);
  logger::testing::CapturedLog::Get();  // kept from before the watcher's first line
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Task run("watcher", [&] { w->Run(ctx); });
  base::ScopedCancel stop(cancel);  // a failed check still ends the watcher before the task is joined
  ASSERT_TRUE(testmain::WaitUntil([&] { return watcher->armed(); })) << "the registry watch never ran";
  auto signal = [&] {
    auto [c, cc] = base::WithTimeout(kBg, std::chrono::seconds(30));
    bool got = w->Notify()->Recv(c).has_value();
    cc();
    return got;
  };
  size_t unchanged = logger::testing::CapturedLog::Get().Matching("no distro change detected").size();

  registerDistro("{2}", "Debian", 2);  // a new distribution
  EXPECT_TRUE(signal());
  ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, std::string(kLxssKey) + "\\{2}", "BasePath", "x"));
  ASSERT_TRUE(awaitLog("no distro change detected", unchanged + 1));  // another value: no signal
  EXPECT_FALSE(w->Notify()->TryRecv().has_value());
  registerDistro("{2}", "Debian", 2, 3);  // leaves the set, then comes back: two signals
  EXPECT_TRUE(signal());
  registerDistro("{2}", "Debian", 2, 1);
  EXPECT_TRUE(signal());
  setDefault("{2}");  // several changes before a read: one pending signal
  registerDistro("{3}", "Alpine", 2);
  // The watcher may see both in one look or one after the other; either way its view ends
  // with both, and the signals are counted once it has stopped.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    for (const auto& line : logger::testing::CapturedLog::Get().Matching("detected distro change")) {
      if (base::Contains(line, "!= map[Alpine:{false Alpine Running 2} Debian:{true Debian Running 2} Ubuntu:{false Ubuntu Running 2}]")) {
        return true;
      }
    }
    return false;
  }));
  cancel();
  run.Join();
  EXPECT_TRUE(w->Notify()->TryRecv().has_value());
  EXPECT_FALSE(w->Notify()->TryRecv().has_value());
  EXPECT_TRUE(reporter->shown.empty());
}

TEST(DistroWatcherTest, AFailedWatchAsksTheUserWhetherToRestart) {
  platform::testing::ScopedFolders folders;
  auto reporter = std::make_shared<ScriptedReporter>();
  // The key does not exist yet: the watch cannot be set up. "Restart" after it appears.
  reporter->answers = {"Restart"};
  reporter->onShow = [] { registerDistro("{1}", "Ubuntu", 2); };
  auto w = NewDistroWatcher(reporter, windows::registry::NewRegistryKeyWatcher(kLxssKey));
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Task run("watcher", [&] { w->Run(ctx); });
  // Only once the failed watch was shown: changes reach the new watch once it is armed, so
  // keep changing the set until one does.
  ASSERT_TRUE(testmain::WaitUntil([&] { return reporter->count() > 0; }));
  bool signalled = false;
  for (int i = 0; i < 300 && !signalled; i++) {
    registerDistro("{9}", "Try" + std::to_string(i), 2);
    setDefault("{1}");
    auto [c, cc] = base::WithTimeout(kBg, std::chrono::milliseconds(100));
    signalled = w->Notify()->Recv(c).has_value();
    cc();
  }
  EXPECT_TRUE(signalled);
  cancel();
  run.Join();
  ASSERT_EQ(reporter->shown.size(), 1u);
  EXPECT_THAT(reporter->shown[0], ::testing::HasSubstr("setting up WSL distro watcher: opening"));

  // "Continue" (or no dialog at all) ends the watcher.
  platform::testing::ScopedFolders other;
  auto declined = std::make_shared<ScriptedReporter>();
  declined->answers = {"Continue"};
  NewDistroWatcher(declined, windows::registry::NewRegistryKeyWatcher(kLxssKey))->Run(kBg);
  NewDistroWatcher(std::make_shared<ScriptedReporter>(), windows::registry::NewRegistryKeyWatcher(kLxssKey))->Run(kBg);
  EXPECT_EQ(declined->shown.size(), 1u);
}

// A registry watcher whose watches end when the test says, with the error it gives.
class ScriptedWatcher : public windows::registry::RegistryKeyWatcher {
 public:
  void Stop() override {}
  base::Result<windows::registry::WatchResult> Watch(const base::Context&, std::function<void()>) override {
    auto result = std::make_shared<base::Channel<base::Error>>(1);
    std::lock_guard l(mu);
    results.push_back(result);
    return result;
  }
  size_t watches() {
    std::lock_guard l(mu);
    return results.size();
  }
  void end(base::Error err) {
    std::lock_guard l(mu);
    (void)results.back()->TrySend(std::move(err));
    results.back()->Close();
  }
  std::mutex mu;
  std::vector<windows::registry::WatchResult> results;
};

// A started watcher waits as registrations of the event loop, and each way it can end tells its
// owner and leaves nothing behind.
TEST(DistroWatcherTest, StartedWatcherHoldsNoThreadAndTellsItsEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // to the failure dialog
    // Ends the running watcher; the watch's first end is a failure when given.
    std::function<void(ScriptedWatcher&, const base::CancelFunc&)> end;
    std::vector<std::string> wantShown;
    size_t wantWatches;
  };
  const std::vector<Case> cases = {
      {"context end", {}, [](ScriptedWatcher&, const base::CancelFunc& cancel) { cancel(); }, {}, 1},
      {"failed watch, user continues",
       {"Continue"},
       [](ScriptedWatcher& w, const base::CancelFunc&) { w.end(base::Error::New("key deleted")); },
       {"watching WSL distro: key deleted"},
       1},
      {"failed watch, no dialog",
       {},
       [](ScriptedWatcher& w, const base::CancelFunc&) { w.end(base::Error::New("key deleted")); },
       {"watching WSL distro: key deleted"},
       1},
      {"failed watch restarted, then context end",
       {"Restart"},
       [](ScriptedWatcher& w, const base::CancelFunc& cancel) {
         w.end(base::Error::New("key deleted"));
         ASSERT_TRUE(testmain::WaitUntil([&] { return w.watches() == 2; }));
         cancel();
       },
       {"watching WSL distro: key deleted"},
       2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::testing::ScopedFolders folders;
    auto reporter = std::make_shared<ScriptedReporter>();
    reporter->answers = tc.answers;
    auto registry = std::make_shared<ScriptedWatcher>();
    auto w = NewDistroWatcher(reporter, registry);
    auto [ctx, cancel] = base::WithCancel(kBg);
    base::ScopedCancel stop(cancel);
    auto stopped = std::make_shared<base::Channel<bool>>();
    w->Start(ctx, [stopped] { stopped->Close(); });
    ASSERT_TRUE(testmain::WaitUntil([&] { return registry->watches() == 1; }));
    auto held = [] { return testmain::ThreadsNamed({"distro watcher"}); };
    EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
    EXPECT_FALSE(stopped->Closed());

    tc.end(*registry, cancel);
    auto [c, cc] = base::WithTimeout(kBg, std::chrono::seconds(30));
    (void)stopped->Recv(c);
    cc();
    EXPECT_TRUE(stopped->Closed()) << "the owner never heard of the end";
    EXPECT_EQ(reporter->shown, tc.wantShown);
    EXPECT_EQ(registry->watches(), tc.wantWatches);
    EXPECT_TRUE(testmain::WaitUntil([&] { return held().empty(); })) << base::Join(held(), ", ");
  }
}

// Dropped while it watches, the watcher stops its watch and never tells an end nobody waits for.
TEST(DistroWatcherTest, DroppedWatcherStopsWithoutTellingItsEnd) {
  platform::testing::ScopedFolders folders;
  registerDistro("{1}", "Ubuntu", 2);
  setDefault("{1}");
  auto watcher = std::make_shared<ArmedWatcher>(windows::registry::NewRegistryKeyWatcher(kLxssKey));
  auto w = NewDistroWatcher(std::make_shared<ScriptedReporter>(), watcher);
  auto told = std::make_shared<std::atomic<bool>>(false);
  w->Start(kBg, [told] { told->store(true); });
  ASSERT_TRUE(testmain::WaitUntil([&] { return watcher->armed(); }));
  w.reset();
  registerDistro("{2}", "Debian", 2);  // no callback of the dropped watcher runs
  EXPECT_FALSE(told->load());
}

}  // namespace
}  // namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher
