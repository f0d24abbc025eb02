/*
 * Keeps a snapshot of the WSL distributions listed in the Windows registry and signals a channel
 * when a new scrape differs from it. Start takes the first snapshot and posts watch() to a worker,
 * which registers onChange with the registry watcher and follows the watch's final result. When a
 * watch fails, the user is asked whether to restart it; otherwise finish() calls the done
 * callback. The mutex covers the handover between Start, the worker and the destructor, while the
 * snapshot is swapped atomically.
 */
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/distrowatcher/distrowatcher.h"

#include <mutex>
#include <optional>

#include "base/channel_watch.h"
#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "platform/registry.h"

namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("defaultdistrowatcher", {});
  return h;
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("defaultdistrowatcher");
  return l;
}

// Text for the log: one default distribution "a" of version 2 gives "map[a:{true a Running 2}]".
std::string text(const DistroMap& m) {
  std::string out = "map[";
  bool first = true;
  for (auto& [name, d] : m) {
    out += base::Sprintf("%s%s:{%t %s %s %d}", first ? "" : " ", name, d.IsDefault, d.Name, d.State, d.WSLVersion);
    first = false;
  }
  return out + "]";
}

// Waits from the event loop: a watch's end is a follower of the registry watch's result, and
// the relaunch of a failed watch runs on the worker that saw it fail.
class distroWatcher final : public DistroWatcher {
 public:
  distroWatcher(std::shared_ptr<ErrorReporter> reporter, std::shared_ptr<windows::registry::RegistryKeyWatcher> w)
      : errorReporter(std::move(reporter)), registryKeyWatcher(std::move(w)) {}

  ~distroWatcher() override {
    base::LoopRegistration first;
    base::ChannelWatch follow;
    {
      std::lock_guard l(mu_);
      // Set in the same locked step that takes the registrations out, so a watch() still under way
      // either stored its follower before this or sees the flag and undoes its own watch.
      dropped_ = true;
      first = std::move(first_);
      follow = std::move(follow_);
    }
    // Outside the lock: a callback that runs takes it.
    first.Reset();
    follow.Reset();
    registryKeyWatcher->Stop();
  }

  base::Partial<DistroMap> GetDistrosFromWindowsRegistry() override { return scrapeWslDistrosFromRegistry(); }

  std::shared_ptr<base::Channel<bool>> Notify() override { return notifyDistroChange; }

  void Run(const base::Context& ctx) override {
    auto stopped = std::make_shared<base::Channel<bool>>();
    Start(ctx, [stopped] { stopped->Close(); });
    stopped->Recv();
  }

  void Start(const base::Context& ctx, std::function<void()> done) override {
    Log().Info("starting distro watcher");
    // Takes out a signal left from before, so that the next one received tells of a change against
    // the snapshot stored below.
    notifyDistroChange->TryRecv();
    auto [set, err] = GetDistrosFromWindowsRegistry();
    if (err) Log().Warnf("failed to get distros from Windows Registry: %v", err);
    // Stored before any watch is set up, because onChange needs it to compare with. After a failed
    // scrape it holds whatever came back with the error.
    distros.store(std::make_shared<const DistroMap>(std::move(set)));
    // Held until first_ is stored, so a watch that ends at once waits in finish() until Start is
    // through.
    std::lock_guard l(mu_);
    ctx_ = ctx;
    done_ = std::move(done);
    // On a worker: a watch that cannot be set up asks the user, which takes as long as they do.
    first_ = base::EventLoop::Process().Post("distro watcher", [this] { watch(); });
  }

 private:
  // Sets a watch up, asking the user whether to try again while that fails.
  void watch() {
    while (true) {
      auto result = registryKeyWatcher->Watch(ctx_, [this] { onChange(); });
      if (!result.ok()) {
        if (relaunch(errs().Wrap(result.error(), "setting up WSL distro watcher"))) continue;
        return finish();
      }
      // The watch's end: its final error, or nothing when the context ended first; told once.
      windows::registry::WatchResult final = *result;
      auto told = std::make_shared<std::atomic<bool>>(false);
      base::ChannelWatch follow = base::Follow<base::Error>(
          "distro watcher", *final, ctx_, [this, final, told](std::optional<base::Error> err) {
            if (told->exchange(true)) return;
            watchEnded(err.value_or(base::Error()));
          });
      std::unique_lock l(mu_);
      // The destructor has already emptied follow_, so a follower stored now would be missed by
      // its resets. The lock is released first because a running callback may need it in finish().
      if (dropped_) {
        l.unlock();
        follow.Reset();
        registryKeyWatcher->Stop();
        return;
      }
      // From the callback of the follower it replaces, the reset of that one does not wait.
      follow_ = std::move(follow);
      return;
    }
  }

  void watchEnded(const base::Error& final) {
    // The ended watch is stopped before watch() may register another one on the same registry
    // watcher.
    registryKeyWatcher->Stop();
    if (ctx_.IsDone()) return finish();
    if (relaunch(errs().Wrap(final, "watching WSL distro"))) return watch();
    finish();
  }

  // Whether a watch that ended with werr is set up again.
  bool relaunch(const base::Error& werr) {
    // The end of the context and a cancellation are ordinary stops, so the user sees no dialog for
    // them.
    if (ctx_.IsDone() || !werr || base::Is(werr, base::ErrCanceled)) return false;
    return shouldRelaunch(ctx_, werr);
  }

  void finish() {
    Log().Info("stopped distro watcher");
    std::function<void()> done;
    {
      std::lock_guard l(mu_);
      // Moved out under the lock and called after it is released, so the callback may use this
      // object freely. Clearing done_ makes a second finish() find nothing, which keeps done to
      // one call for each Start.
      done = std::move(done_);
      done_ = nullptr;
    }
    if (done) done();
  }

  bool shouldRelaunch(const base::Context& ctx, const base::Error& err) {
    auto action = errorReporter->ReportErrorToUser(ctx, errs().WithRecovery(err, recovery::WslIntegrationDistroWatcher));
    if (!action.ok()) {
      Log().Warnf("default distro registry key watcher: failed to display error dialog: %s", action.error());
      return false;
    }
    // Any other answer, like a dialog that could not be shown, ends the watcher.
    return *action == "Restart";
  }

  void onChange() {
    Log().Info("handling WSL distro change");
    auto [set, err] = GetDistrosFromWindowsRegistry();
    if (err) {
      // The old snapshot stays, so the next successful scrape is still compared with the last
      // known state.
      Log().Warnf("failed to read distros from registry: %s", err);
      return;
    }
    auto before = distros.load();
    if (*before == set) {
      Log().Info("no distro change detected");
      return;
    }
    Log().Infof("detected distro change: %v != %v", text(*before), text(set));
    distros.store(std::make_shared<const DistroMap>(std::move(set)));
    // The channel has room for one signal and TrySend does not wait. Several changes before a
    // receive therefore merge into one signal, and the receiver reads the current set for itself.
    notifyDistroChange->TrySend(true);
  }

  std::shared_ptr<ErrorReporter> errorReporter;
  std::shared_ptr<windows::registry::RegistryKeyWatcher> registryKeyWatcher;
  std::shared_ptr<base::Channel<bool>> notifyDistroChange = std::make_shared<base::Channel<bool>>(1);
  std::atomic<std::shared_ptr<const DistroMap>> distros{std::make_shared<const DistroMap>()};
  // Guards done_, dropped_, first_ and follow_. It is not held while the registry is read or the
  // user is asked.
  std::mutex mu_;
  base::Context ctx_;
  std::function<void()> done_;
  bool dropped_ = false;  // the watcher is going: no watch starts any more
  base::LoopRegistration first_;
  base::ChannelWatch follow_;
};

}  // namespace

base::Partial<DistroMap> scrapeWslDistrosFromRegistry() {
  using platform::RegistryRoot;
  auto key = platform::OpenKey(RegistryRoot::CurrentUser, kLxssKey);
  if (!key.ok()) return {{}, key.error()};
  auto def = key->GetStringValue("DefaultDistribution");
  if (!def.ok()) {
    // A missing default value means that no distributions are listed, which is an empty result and
    // not an error. Other failures to read it are passed on.
    if (def.error() == platform::ErrRegistryNotExist) return {{}, {}};
    return {{}, def.error()};
  }
  auto subkeys = platform::ReadSubKeyNames(RegistryRoot::CurrentUser, kLxssKey);
  if (!subkeys.ok()) return {{}, subkeys.error()};
  DistroMap out;
  for (const std::string& sub : *subkeys) {
    auto k = platform::OpenKey(RegistryRoot::CurrentUser, std::string(kLxssKey) + "\\" + sub);
    if (!k.ok()) {
      // A subkey that cannot be read is logged and left out, so one bad entry does not hide the
      // others.
      Log().Warnf("failed to open key %s: %v", sub, k.error());
      continue;
    }
    auto state = k->GetIntegerValue("State");
    if (!state.ok()) {
      Log().Warnf("failed to read state for %s: %v", sub, state.error());
      continue;
    }
    if (*state != 1) {
      Log().Infof("skipping distro %s with state %d", sub, *state);
      continue;
    }
    auto name = k->GetStringValue("DistributionName");
    if (!name.ok()) {
      Log().Warnf("failed to read distribution name for %s: %v", sub, name.error());
      continue;
    }
    auto version = k->GetIntegerValue("Version");
    if (!version.ok()) {
      Log().Warnf("failed to read version for %s: %v", sub, version.error());
      continue;
    }
    if (*version != 1 && *version != 2) {
      Log().Warnf("unexpected wsl version %d for %s", *version, sub);
      continue;
    }
    // The default is found by comparing subkey names, not distribution names: with
    // DefaultDistribution "{x}", the entry under subkey "{x}" gets IsDefault. State is the same
    // text for each entry, so it never makes two scrapes differ. If two subkeys carry one name,
    // the later replaces the earlier.
    out[*name] = Distro{.IsDefault = sub == *def, .Name = *name, .State = "Running",
                        .WSLVersion = static_cast<int>(*version)};
  }
  return {out, {}};
}

std::shared_ptr<DistroWatcher> NewDistroWatcher(std::shared_ptr<ErrorReporter> reporter,
                                                std::shared_ptr<windows::registry::RegistryKeyWatcher> watcher) {
  return std::make_shared<distroWatcher>(std::move(reporter), std::move(watcher));
}

}  // namespace norvak::corehost::engines::wslengine::wslintegration::distrowatcher
