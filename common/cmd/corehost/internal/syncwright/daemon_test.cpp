#include "common/cmd/corehost/internal/syncwright/daemon.h"

#include <gtest/gtest.h>

#include "common/pkg/syncwright/client/conduit_peer_test.h"

namespace norvak::corehost::syncwright {
namespace {

using namespace std::chrono_literals;
namespace fsh = norvak::syncwright::filesharing;
namespace fs = std::filesystem;

// The settings view as the framework gives it: the current record, then each change.
class FakeSettings : public component::Settings<syncwrightSettings> {
 public:
  syncwrightSettings Get() override {
    std::lock_guard l(mu_);
    return value_;
  }
  syncwrightSettings GetDefaults() override { return {}; }
  void EndNotify() override {}
  std::shared_ptr<base::Channel<syncwrightSettings>> Notify() override {
    std::lock_guard l(mu_);
    if (!ch_) {
      ch_ = std::make_shared<base::Channel<syncwrightSettings>>(1);
      (void)ch_->TrySend(value_);
    }
    return ch_;
  }
  void OnChanges(component::ChangeCallback<syncwrightSettings>) override {}
  void Set(syncwrightSettings v) {
    std::shared_ptr<base::Channel<syncwrightSettings>> ch;
    {
      std::lock_guard l(mu_);
      value_ = v;
      ch = ch_;
    }
    if (ch) {
      (void)ch->TryRecv();
      (void)ch->TrySend(v);
    }
  }

 private:
  std::mutex mu_;
  syncwrightSettings value_;
  std::shared_ptr<base::Channel<syncwrightSettings>> ch_;
};

class DaemonTest : public norvak::syncwright::client::ConduitPeer {
 protected:
  std::shared_ptr<Daemon> NewTestDaemon(std::shared_ptr<FakeSettings> settings) {
    Reach reach;
    reach.dial = dial_;
    reach.containers = [this](const base::Context&) { return base::Result<std::vector<fsh::Container>>(containers_); };
    reach.places = {(top_ / "home").string(), (top_ / "vm").string(), paths_.sharesMount};
    return std::make_shared<Daemon>(std::move(settings), std::move(reach));
  }
  // Bounded: the run starts on a task of its own.
  bool WaitRunning(Daemon& d, bool want) {
    for (int i = 0; i < 400; ++i) {
      if (d.Running() == want) return true;
      (void)base::Context::Background().WaitFor(25ms);
    }
    return false;
  }
  std::vector<fsh::Container> containers_;
};

TEST_F(DaemonTest, RunsOnlyWithTheWSL2EngineOffAndServesShares) {
  fs::create_directories(top_ / "home" / "src");
  auto settings = std::make_shared<FakeSettings>();
  syncwrightSettings wsl;
  wsl.WslEngineEnabled = true;
  settings->Set(wsl);
  auto daemon = NewTestDaemon(settings);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  {
    base::Task run("daemon", [&, ctx = ctx] { result = daemon->Run(ctx); });
    EXPECT_FALSE(daemon->Running());
    EXPECT_TRUE(base::Is(daemon->CreateFileShare(base::Context::Background(), (top_ / "home" / "src").string(), {}).error(),
                         ErrDaemonNotRunning));
    // The engine changes only with the allowed folders.
    syncwrightSettings on;
    on.FilesharingDirectories.Locked = true;
    on.FilesharingDirectories.AllowedValues = {(top_ / "home").string()};
    settings->Set(on);
    ASSERT_TRUE(WaitRunning(*daemon, true));

    auto id = daemon->CreateFileShare(base::Context::Background(), (top_ / "home" / "src").string(), {});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    containers_ = {{"c1", "web", "running",
                    {norvak::syncwright::client::ShareRoot(*id, paths_.sharesMount) + "/x"}}};
    auto listed = daemon->ListFileShares(base::Context::Background(), 0);
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    ASSERT_EQ(listed->second.size(), 1u);
    EXPECT_EQ(listed->second[0].ContainerUtilizers.size(), 1u);
    EXPECT_EQ(daemon->DeleteFileShare(*id).Message(), "file share in use");

    // A second daemon of this process is refused while the first runs.
    auto second = NewTestDaemon(std::make_shared<FakeSettings>());
    auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 30s);
    EXPECT_EQ(second->Run(ctx2).Message(), "daemon locking is unavailable");
    cancel2();
    cancel();
  }
  EXPECT_FALSE(result) << result.Message();
  EXPECT_FALSE(daemon->Running());
}

}  // namespace
}  // namespace norvak::corehost::syncwright
