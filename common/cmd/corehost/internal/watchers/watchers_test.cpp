#include "common/cmd/corehost/internal/watchers/watchers.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/component/testing_loader_test.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::corehost::watchers {
namespace {

using platform::RegistryRoot;
using Bytes = std::vector<uint8_t>;

std::optional<std::string> runValue() {
  auto key = platform::OpenKey(RegistryRoot::CurrentUser, kRunKey);
  if (!key.ok()) return std::nullopt;
  auto v = key->GetStringValue(kValueName);
  return v.ok() ? std::optional(*v) : std::nullopt;
}
std::optional<Bytes> approvalValue() {
  auto key = platform::OpenKey(RegistryRoot::CurrentUser, kApprovalKey);
  if (!key.ok()) return std::nullopt;
  auto v = key->GetBinaryValue(kValueName);
  return v.ok() ? std::optional(*v) : std::nullopt;
}

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::testing::Reset();
    paths::testing::SetDevelopmentRoot(folders_.root() + "/dev");
    paths::Init(paths::ModeHost);
    std::filesystem::create_directories(app());
    loader->schema = {{"AutoStart", settingsloader::ValueType::Bool}};
    loader->values["AutoStart"] = false;
    factory = component::NewFactory(loader);
  }
  void TearDown() override {
    cancel();
    watcher.reset();
    paths::testing::SetDevelopmentRoot("");
    paths::testing::Reset();
  }
  std::string app() { return folders_.root() + "/dev/win/build/win"; }

  // Starts the watcher; returns once it has compared the registry with the setting once.
  void start(bool autoStart) {
    loader->values["AutoStart"] = autoStart;
    watcher = newWatcher(factory, [this](base::Error cause) { cancelled.set_value(cause); });
    watcher->comparedForTesting = [this](bool, bool) { ++comparisons; };
    ASSERT_FALSE(watcher->Initialize());
    ASSERT_FALSE(watcher->Start(ctx));
    ASSERT_TRUE(testmain::WaitUntil([&] { return comparisons > 0; }));
  }
  bool setting() { return loader->GetSettings()["AutoStart"] == true; }

  platform::testing::ScopedFolders folders_;
  std::shared_ptr<component::fakeLoader> loader = std::make_shared<component::fakeLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<Watcher> watcher;
  std::promise<base::Error> cancelled;
  std::atomic<int> comparisons{0};
  base::Context ctx = base::WithCancel(base::Context::Background()).first;
  base::CancelFunc cancel = [] {};

 public:
  WatchersTest() {
    auto [c, f] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = f;
  }
};

TEST_F(WatchersTest, TheFirstComparisonWritesOnlyWhatDiffers) {
  struct Case {
    std::string name;
    bool autoStart;
    std::optional<std::string> run;
    std::optional<Bytes> approval;
    std::optional<std::string> wantRun;
    std::optional<Bytes> wantApproval;
  };
  std::vector<Case> cases = {
      {"false and nothing there: nothing written", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"false while approved: disabled, the other bytes kept", false, "old", Bytes{2, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
       "APP -Autostart", Bytes{1, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
      {"true and already approved: nothing written", true, "old", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "old",
       Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"true without a Run entry: both written", true, std::nullopt, std::nullopt, "APP -Autostart",
       Bytes(12, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's watcher goes first: it would hear of the changes below.
    cancel();
    watcher.reset();
    platform::DeleteKey(RegistryRoot::CurrentUser, "SOFTWARE").IgnoreError();
    if (c.run) {
      ASSERT_FALSE(platform::SetStringValue(RegistryRoot::CurrentUser, kRunKey, kValueName, *c.run));
    }
    if (c.approval) {
      ASSERT_FALSE(platform::SetBinaryValue(RegistryRoot::CurrentUser, kApprovalKey, kValueName, *c.approval));
    }
    auto [c2, f2] = base::WithCancel(base::Context::Background());
    ctx = c2;
    cancel = f2;
    comparisons = 0;
    start(c.autoStart);
    if (c.wantRun && *c.wantRun == "APP -Autostart") c.wantRun = app() + "/Norvak Desktop.exe -Autostart";
    ASSERT_TRUE(testmain::WaitUntil([&] { return runValue() == c.wantRun && approvalValue() == c.wantApproval; }))
        << runValue().value_or("<none>");
    EXPECT_EQ(setting(), c.autoStart);
  }
}

TEST_F(WatchersTest, ChangesMadeByOthersReachTheSettingAndTheSettingReachesTheRegistry) {
  start(true);
  ASSERT_TRUE(testmain::WaitUntil([&] { return approvalValue() == Bytes(12, 0); }));
  // Another program disables the entry.
  ASSERT_FALSE(platform::SetBinaryValue(RegistryRoot::CurrentUser, kApprovalKey, kValueName, Bytes{3, 1, 2}));
  ASSERT_TRUE(testmain::WaitUntil([&] { return !setting(); }));
  EXPECT_EQ(loader->updates.back().second, "watchers");
  // Its value gone counts as approved.
  ASSERT_FALSE(platform::DeleteValue(RegistryRoot::CurrentUser, kApprovalKey, kValueName));
  ASSERT_TRUE(testmain::WaitUntil([&] { return setting(); }));
  // The user turns it off in the settings.
  auto updater = component::NewSettingsUpdater<settings>("user", factory);
  updater->Update([](settings* s) { s->AutoStart = false; });
  ASSERT_TRUE(testmain::WaitUntil([&] { return approvalValue() && (*approvalValue())[0] == 1; }));
  EXPECT_FALSE(setting());
  EXPECT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(WatchersTest, AnUnreadableApprovalStopsTheBackend) {
  start(false);
  auto stopped = cancelled.get_future();
  ASSERT_FALSE(platform::SetBinaryValue(RegistryRoot::CurrentUser, kApprovalKey, kValueName, Bytes(13, 0)));
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  base::Error cause = stopped.get();
  EXPECT_EQ(cause.Message().rfind("registry startup key watcher error: getting system startup: ", 0), 0u)
      << cause.Message();
}

}  // namespace
}  // namespace norvak::corehost::watchers
