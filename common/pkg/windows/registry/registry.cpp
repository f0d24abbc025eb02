#include "common/pkg/windows/registry/registry.h"

#include <mutex>

#include "base/loop.h"
#include "common/pkg/errordef/errordef.h"
#include "platform/registry.h"

namespace norvak::windows::registry {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("windowsRegistryPKG", {});
  return h;
}

// Waits from the event loop: a watch holds no thread, and its callback runs on a worker of the
// pool, one call at a time.
class registryKeyWatcher final : public RegistryKeyWatcher {
 public:
  explicit registryKeyWatcher(std::string keyName) : keyName(std::move(keyName)) {}
  ~registryKeyWatcher() override { Stop(); }

  // Once Stop returns, no callback runs any more (unless a callback itself asked for the stop),
  // so the callback's owner may go right after.
  void Stop() override {
    base::LoopRegistration change, end;
    std::function<void(base::Error)> ended;
    {
      std::lock_guard l(mu_);
      if (callbackCancelFunc) callbackCancelFunc();
      change = std::move(change_);
      end = std::move(end_);
      ended = std::move(ended_);
    }
    // Outside the lock: a running callback may take it. From the callback itself these do not
    // wait.
    change.Reset();
    end.Reset();
    // The watch's end is told even when the stop kept the loop from telling it.
    if (ended) ended({});
  }

  base::Result<WatchResult> Watch(const base::Context& ctx, std::function<void()> callback) override {
    auto key = platform::RegistryKeyNotifier::Open(platform::RegistryRoot::CurrentUser, keyName);
    if (!key.ok()) return errs().Wrapf(key.error(), "opening %q registry key", keyName);
    // Armed before Watch returns, so that no change made after it is missed.
    if (auto err = (*key)->Arm()) return errs().Wrapf(err, "notifying value change for %q registry key", keyName);
    auto result = std::make_shared<base::Channel<base::Error>>(1);
    auto [wctx, cancel] = base::WithCancel(ctx);
    std::shared_ptr<platform::RegistryKeyNotifier> notifier = std::move(*key);
    // The watch's end, told once: its failure, or nothing when its context ended.
    auto end = [result](base::Error err) {
      (void)result->TrySend(std::move(err));
      result->Close();
    };
    auto onChange = [this, wctx = wctx, cancel = cancel, notifier, callback = std::move(callback), end](uint32_t) {
      if (wctx.IsDone()) return;
      auto changed = notifier->Changed();
      base::Error err;
      if (!changed.ok()) {
        err = errs().Wrapf(changed.error(), "waiting for value change event for %q registry key", keyName);
      } else if (!*changed) {
        return;
      } else if (base::Error armErr = notifier->Arm()) {
        // Armed again before the callback reads the key, so that a change made while it runs is
        // reported next; callbacks still never overlap.
        err = errs().Wrapf(armErr, "resetting %q registry key listener event", keyName);
      } else {
        callback();
        return;
      }
      end(err);
      cancel();
    };
    Stop();  // a watch before this one
    std::lock_guard l(mu_);
    callbackCancelFunc = cancel;
    change_ = base::EventLoop::Process().WatchFd("registry key watcher", notifier->Fd(), base::kLoopReadable,
                                                 std::move(onChange));
    end_ = base::EventLoop::Process().WhenDone("registry key watcher end", wctx, [end] { end({}); }, base::RunOn::kLoop);
    ended_ = end;
    return result;
  }

 private:
  const std::string keyName;
  std::mutex mu_;
  base::CancelFunc callbackCancelFunc;
  base::LoopRegistration change_;
  base::LoopRegistration end_;
  std::function<void(base::Error)> ended_;
};

}  // namespace

std::shared_ptr<RegistryKeyWatcher> NewRegistryKeyWatcher(std::string keyName) {
  return std::make_shared<registryKeyWatcher>(std::move(keyName));
}

}  // namespace norvak::windows::registry
