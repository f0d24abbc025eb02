/*
 * Turns sign-ins and sign-outs into policy refreshes and hands the result to the HTTP proxy and
 * the VM. LoginUpdated puts a flag on a channel; a watch set up by Start passes it to login or
 * logout, and login queues a VM update on a second channel with its own watch. That split keeps a
 * VM that is slow to come up from holding up the sign-in handling. m_ keeps login and logout
 * apart, and followM_ guards only the watches and their cancel function.
 */
#include "common/cmd/corehost/internal/registryaccess/updater.h"

#include "base/channel_watch.h"
#include "base/format.h"
#include "base/task.h"
#include "common/pkg/accessmanagement/accessmanagement.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::registryaccess {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("registryaccess");
  return log;
}

}  // namespace

Updater::Updater(std::shared_ptr<Downloader> downloader, UpdaterOptions options) : o_(std::move(options)) {
  if (o_.statePath.empty()) o_.statePath = paths::UserPaths().GroupDir("vetgate-state.json");
  if (!o_.restrictionEnabled) {
    o_.restrictionEnabled = [] {
      auto p = paths::ProgramData("NorvakDesktop", "registry.json");
      return p.ok() && accessmanagement::IsRestrictionEnabled(*p);
    };
  }
  if (!o_.refreshVM) {
    // Shared because the callback stored in the options keeps the client alive after the
    // constructor returns.
    std::shared_ptr<ipc::Client> dns = ipc::NewClient(
        "dns-forwarder", "\\\\.\\pipe\\" + paths::IntegrationTestPrefix() + "norvakDnsForwarder", "dns-forwarder");
    dns->LogFilter({"/ping", "/refresh"});
    o_.refreshVM = [dns](const base::Context& ctx) { return dns->POSTWithContext(ctx, "/refresh", nullptr); };
  }
  auto r = std::make_shared<registryaccess::refresher>(NewStateMachine(registryaccesstypes::DefaultTimes(), o_.statePath),
                                       std::move(downloader));
  // Gives the refresher the same check that login uses, so both agree on whether a restriction
  // exists.
  r->restrictionEnabled = o_.restrictionEnabled;
  refresher = r;
}

std::unique_ptr<Updater> NewUpdater(std::shared_ptr<Downloader> downloader, UpdaterOptions options) {
  return std::make_unique<Updater>(std::move(downloader), std::move(options));
}

// Blocks until the context ends, which counts as a normal end and gives no error.
base::Error Updater::Run(const base::Context& ctx) {
  Start(ctx);
  ctx.Wait();
  Stop();
  return {};
}

void Updater::Start(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  // The callback keeps its own copy of ctx, so cancelling it also ends an update that is still
  // retrying.
  base::ChannelWatch vm = base::Follow<bool>("vetgate vm updates", vmUpdateC_, ctx, [this, ctx](std::optional<bool> v) {
    if (v) updateInVM(ctx);
  });
  base::ChannelWatch logins = base::Follow<bool>("vetgate logins", loginC_, ctx, [this](std::optional<bool> in) {
    if (!in) return;
    if (*in) {
      login();
    } else {
      logout();
    }
  });
  std::lock_guard l(followM_);
  cancelFollow_ = std::move(cancel);
  vmUpdates_ = std::move(vm);
  logins_ = std::move(logins);
}

void Updater::Stop() {
  base::ChannelWatch vm, logins;
  {
    std::lock_guard l(followM_);
    // Cancelled before the watches are reset, since updateInVM leaves its loop only on success or
    // when the context ends.
    if (cancelFollow_) cancelFollow_();
    cancelFollow_ = nullptr;
    vm = std::move(vmUpdates_);
    logins = std::move(logins_);
  }
  // The watches are reset after followM_ is released, and logins goes first because a login may
  // still queue a VM update.
  logins.Reset();
  vm.Reset();
}

void Updater::LoginUpdated(const std::string& user) { loginC_.Send(!user.empty()).IgnoreError(); }

Download Updater::get() { return Get(o_.tunnelryCIDR ? o_.tunnelryCIDR() : ""); }

// With a restriction the order counts: Now downloads first, so that the proxy and the VM are told
// of the new policy. A failed download is only logged, and the policy in the cache is passed on.
// Now leaves a stopped refresher stopped, hence the Start after it. Without a restriction nothing
// is downloaded, but both are still told.
void Updater::login() {
  std::lock_guard l(m_);
  if (!o_.restrictionEnabled()) {
    Log().Info("registry settings not present so Vetgate is not active");
    refresher->Stop();
    updateHTTPProxy();
    triggerAnotherVMUpdate();
    return;
  }
  if (auto err = refresher->Now()) Log().Warnf("refreshing Vetgate policy: %v", err);
  Log().Infof("Vetgate policy %s", get().String());
  refresher->Start();
  updateHTTPProxy();
  triggerAnotherVMUpdate();
}

// Stops only the background refresh; the cached policy is kept and nothing is pushed.
void Updater::logout() {
  std::lock_guard l(m_);
  refresher->Stop();
  Log().Info("User has logged out so pausing background Vetgate policy refresh");
  Log().Infof("Vetgate policy %s", get().Times.String());
}

void Updater::updateHTTPProxy() {
  if (o_.setHTTPProxy) o_.setHTTPProxy(get());
}

// TrySend and not Send, because login holds m_ here and must not wait for the VM.
void Updater::triggerAnotherVMUpdate() { (void)vmUpdateC_.TrySend(true); }

// Retries until the forwarder takes the policy or the updater's context ends; without the
// second condition a VM that never comes up would keep Run from returning.
void Updater::updateInVM(const base::Context& ctx) {
  const auto start = base::Now();
  std::optional<base::Time> lastWarning;
  while (!ctx.IsDone()) {
    // Limits each attempt to 5 minutes, so a request that hangs leads to another try. As a child
    // of ctx it also ends with the updater.
    auto [attempt, cancel] = base::WithTimeout(ctx, std::chrono::minutes(5));
    base::Error err = o_.refreshVM(attempt);
    cancel();
    if (!err) {
      Log().Info("Vetgate policy updated in the VM");
      return;
    }
    auto now = base::Now();
    // The first failure is logged at once, later ones at most once per vmWarnEvery, however short
    // vmRetry is.
    if (!lastWarning || now - *lastWarning > o_.vmWarnEvery) {
      Log().Warnf("still waiting to refresh Vetgate policy in the VM after %s: %v", base::FormatDuration(now - start),
                  err);
      lastWarning = now;
    }
    if (ctx.WaitFor(o_.vmRetry)) return;
  }
}

}  // namespace norvak::corehost::registryaccess
