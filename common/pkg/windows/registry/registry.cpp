#include "common/pkg/windows/registry/registry.h"

#include <atomic>
#include <thread>

#include "common/pkg/errordef/errordef.h"
#include "platform/registry.h"

namespace norvak::windows::registry {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("windowsRegistryPKG", {});
  return h;
}

class registryKeyWatcher final : public RegistryKeyWatcher {
 public:
  explicit registryKeyWatcher(std::string keyName) : keyName(std::move(keyName)) {}
  ~registryKeyWatcher() override { Stop(); }

  // Once Stop returns, no callback runs any more (unless a callback itself asked for the stop),
  // so the callback's owner may go right after.
  void Stop() override {
    {
      std::lock_guard l(mu_);
      if (callbackCancelFunc) callbackCancelFunc();
    }
    if (std::this_thread::get_id() == taskThread_.load()) return;
    std::lock_guard t(taskMu_);
    task_.Join();
  }

  base::Result<WatchResult> Watch(const base::Context& ctx, std::function<void()> callback) override {
    auto key = platform::RegistryKeyNotifier::Open(platform::RegistryRoot::CurrentUser, keyName);
    if (!key.ok()) return errs().Wrapf(key.error(), "opening %q registry key", keyName);
    // Armed before Watch returns, so that no change made after it is missed.
    if (auto err = (*key)->Arm()) return errs().Wrapf(err, "notifying value change for %q registry key", keyName);
    auto result = std::make_shared<base::Channel<base::Error>>(1);
    auto [wctx, cancel] = base::WithCancel(ctx);
    {
      std::lock_guard l(mu_);
      callbackCancelFunc = cancel;
    }
    std::lock_guard t(taskMu_);
    task_.Join();  // a watch ended before: its task is done or ending
    auto runs = std::make_shared<base::Channel<bool>>(1);
    std::shared_ptr<platform::RegistryKeyNotifier> notifier = std::move(*key);
    task_ = base::Task("registry key watcher", [this, wctx = wctx, notifier, callback = std::move(callback), result, runs] {
      taskThread_.store(std::this_thread::get_id());
      runs->TrySend(true);
      result->TrySend(watch(wctx, *notifier, callback));
      result->Close();
    });
    runs->Recv();
    return result;
  }

 private:
  base::Error watch(const base::Context& ctx, platform::RegistryKeyNotifier& key, const std::function<void()>& callback) {
    while (true) {
      auto changed = key.Wait(ctx);
      if (!changed.ok()) return errs().Wrapf(changed.error(), "waiting for value change event for %q registry key", keyName);
      if (!*changed || ctx.IsDone()) return {};
      // Armed again before the callback reads the key, so that a change made while it runs
      // is reported by the next wait; callbacks still never overlap.
      if (auto err = key.Arm()) return errs().Wrapf(err, "resetting %q registry key listener event", keyName);
      callback();
    }
  }

  const std::string keyName;
  std::mutex mu_;
  base::CancelFunc callbackCancelFunc;
  std::mutex taskMu_;  // task_ is joined by Stop and replaced by Watch
  std::atomic<std::thread::id> taskThread_;
  base::Task task_;
};

}  // namespace

std::shared_ptr<RegistryKeyWatcher> NewRegistryKeyWatcher(std::string keyName) {
  return std::make_shared<registryKeyWatcher>(std::move(keyName));
}

}  // namespace norvak::windows::registry
