/*
 * Runs the Windows containers engine through the privileged service client. A run checks the
 * required Windows features, updates the hosts, starts the daemon with its configuration, then
 * stays blocked until its context ends or the hosts injection fails, and finally stops the daemon.
 * Failed preconditions are matched by message text to a recovery the user can be offered. Run and
 * Cleanup share one slot, so cleanup is refused while that slot is taken.
 */
#include "common/cmd/corehost/internal/engines/windowscontainers/windowscontainers.h"

#include <chrono>

#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "base/sync.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::engines::windowscontainers {
namespace {

using windows::serviceclient::Feature;

// Built on first use, which lets the namespace-level ErrNotSupported below call it during static
// initialization.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("windowscontainers", {});
  return h;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("windowscontainers");
  return l;
}

const std::vector<Feature>& requiredFeatures() {
  static const std::vector<Feature> f = {{"Microsoft-Hyper-V", "Hyper-V Platform"}, {"Containers", "Containers"}};
  return f;
}

// The recovery offered with a failed check, by what the failure says; first match wins.
base::Error withRecovery(const base::Error& err) {
  // The needles must stay in step with the messages: the first is part of ErrNotSupported, the
  // second of the text built in checkPreconditions. It stops before the plural "s", so it matches
  // "need to install feature: A" and "need to install features: A, B" alike.
  static const std::vector<std::pair<std::string, errordef::RecoveryPtr>> table = {
      {"windows containers are not supported by your Windows version", recovery::WindowsContainersNotSupported},
      {"need to install feature", recovery::WindowsContainersNotEnabled},
      {"norvak service is not running", recovery::NorvakServiceNotRunning},
  };
  std::string text = err.Message();
  for (const auto& [needle, recovery] : table) {
    if (base::Contains(text, needle)) return errs().WithRecovery(err, recovery);
  }
  // An error that matches no entry is passed on unchanged.
  return err;
}

}  // namespace

const base::Error ErrNotSupported = errs().New(
    "windows containers are not supported by your Windows version, check the documentation for the minimum "
    "requirements");

base::Error windowsContainersEngine::checkPreconditions(const base::Context& ctx) {
  auto missing = serviceClient_->CheckWindowsFeatures(ctx, requiredFeatures());
  base::Error err;
  // The order ranks the causes: a failed query says nothing about features, and a feature this
  // Windows lacks outweighs one that merely needs enabling.
  if (!missing.ok()) {
    err = errs().Wrap(missing.error(), "checking windows features");
  } else if (!missing->NotAvailable.empty()) {
    err = ErrNotSupported;
  } else if (!missing->NotEnabled.empty()) {
    std::vector<std::string> names;
    for (const Feature& f : missing->NotEnabled) names.push_back(f.String());
    err = errs().New(std::string("need to install feature") + (names.size() > 1 ? "s" : "") + ": " +
                     base::Join(names, ", "));
  }
  return err ? withRecovery(err) : base::Error{};
}

base::Error windowsContainersEngine::Run(const base::Context& ctx, const EngineSettings& settings) {
  engine::RunSlot::Run run(slot_, ctx);
  base::Error err = this->run(run, settings);
  // When starting fails, the inner run returns before its own Ready call, so this is where the
  // failure is announced.
  run.Ready(err);
  return err;
}

base::Error windowsContainersEngine::run(engine::RunSlot::Run& run, const EngineSettings& settings) {
  const base::Context& ctx = run.ctx();
  // Each early return from here to the start call skips the stop below, which is reached only
  // after a successful start.
  if (auto err = checkPreconditions(ctx)) return errs().Wrap(err, "checking preconditions");
  log().Info("starting Windows Containers engine");
  infoEvent("starting Windows Containers engine");
  if (auto err = serviceClient_->WindowsContainersUpdateHosts(ctx)) return errs().Wrap(err, "updating hosts");
  // A map the user never set is sent as JSON null.
  auto daemonJSON = settings.WindowsNorvakdConfiguration.empty()
                        ? base::Result<std::string>(std::string("null"))
                        : base::json::Marshal(settings.WindowsNorvakdConfiguration);
  if (!daemonJSON.ok()) {
    return errs().WithRecovery(errs().Wrap(daemonJSON.error(), "getting daemon config"),
                               recovery::WindowsContainersDaemonConfigError);
  }
  if (auto err = serviceClient_->WindowsContainersStart(ctx, *daemonJSON, certDir_,
                                                        settings.OverrideWindowsNorvakdPort,
                                                        settings.OverrideProxyExclude, stage_)) {
    return errs().Wrap(err, "starting windows containers");
  }

  base::Error result;
  {
    // The group's context ends when ctx does or when a task returns an error, and that ends the
    // other task too.
    base::ErrGroup group(ctx);
    const base::Context& groupCtx = group.context();
    group.Go([this, groupCtx]() -> base::Error {
      base::Error err = deps_->InjectHostsOnWindowsContainerStart(groupCtx);
      // Its cancellation is how the run ends, not a failure.
      if (groupCtx.IsDone() || base::Is(err, base::ErrCanceled)) return {};
      return err;
    });
    // Keeps the group waiting after the hosts injection has returned without error; otherwise Wait
    // would return at once and the engine would be stopped.
    group.Go([groupCtx]() -> base::Error {
      groupCtx.Wait();
      return {};
    });
    log().Info("running Windows Containers engine");
    // Has to come before Wait, which blocks for as long as the engine runs.
    run.Ready({});
    result = group.Wait();
  }

  // The run's context may already be cancelled here, and a stop request made with it could be
  // abandoned at once. A fresh context gives the stop up to 10 seconds of its own.
  auto [stopCtx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::ScopedCancel release(cancel);
  log().Info("stopping Windows Containers engine");
  // A failed stop is only logged, so the caller still receives the outcome of the run itself.
  if (auto err = serviceClient_->WindowsContainersStop(stopCtx)) log().Errorf("stopping windows containers: %v", err);
  infoEvent("stopped Windows Containers engine");
  log().Info("stopped Windows Containers engine");
  return result;
}

base::Error windowsContainersEngine::Cleanup(const base::Context& ctx, bool keepDisk, const std::string&) {
  // Does not wait for a running engine. The lock is kept until this function returns and so covers
  // the destroy call.
  auto held = slot_.TryLock();
  if (!held.owns_lock()) return errs().New("cannot cleanup while engine is running");
  // Placed after the slot check, so a running engine gives an error even when the disk is to be
  // kept.
  if (keepDisk) return {};
  return serviceClient_->WindowsContainersDestroy(ctx);
}

void windowsContainersEngine::infoEvent(const std::string& text) {
  backend::events::Event ev;
  ev.Content = text;
  ev.Source = "windowscontainers";
  // Events are informational: a failed push is logged and does not disturb the engine.
  if (auto err = dispatcher_->PushEvent(ev)) log().Warnf("failed to dispatch info event: %v", err);
}

}  // namespace norvak::corehost::engines::windowscontainers
