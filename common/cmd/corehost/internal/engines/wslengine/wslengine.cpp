#include "common/cmd/corehost/internal/engines/wslengine/wslengine.h"

#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json_any.h"  // the run copies its settings, which hold values of any JSON
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/telemetry/trace.h"
#include "common/pkg/windows/wsl/wsldistro/wsldistro.h"

namespace norvak::corehost::engines::wslengine {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslengine", {});
  return h;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("wslengine");
  return l;
}

// The texts of a row must occur in that order; the first row that matches wins.
struct recoveryRow {
  std::vector<std::string> texts;
  errordef::RecoveryPtr recovery;
};
const std::vector<recoveryRow>& recoveryTable() {
  static const std::vector<recoveryRow> table = {
      {{"WSL data distro drive is missing"}, recovery::WslDriveMissing},
      {{"WSL kernel version is too low"}, recovery::WslKernelVersionTooLow},
      {{"WSL is not responding"}, recovery::WslUnresponsive},
      {{"preparing directory ", " for WSL distro "}, recovery::WslDistroDirectoryError},
      {{"WSL VM creation failed"}, recovery::WslVmCreationFailed},
      {{"running WSL command"}, recovery::WslCommandError},
      {{"storewell failed to start"}, recovery::WslCommandError},
  };
  return table;
}

bool cancelled(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

base::Error withStartRecovery(const base::Error& err) {
  const std::string text = err.Message();
  for (const recoveryRow& row : recoveryTable()) {
    size_t at = 0;
    bool found = true;
    for (const std::string& t : row.texts) {
      at = text.find(t, at);
      if (at == std::string::npos) {
        found = false;
        break;
      }
      at += t.size();
    }
    if (found) return errs().WithRecovery(err, row.recovery);
  }
  return errs().Wrap(err, "starting WSL engine");
}

wslEngine::wslEngine(Collaborators c) : c_(std::move(c)) {}

void wslEngine::dispatchInfoEvent(const std::string& text) {
  if (!c_.dispatcher) return;
  backend::events::Event ev;
  ev.Content = text;
  ev.Source = "wslengine";
  if (auto err = c_.dispatcher->PushEvent(ev)) log().Warnf("failed to dispatch info event: %v", err);
}

base::Error wslEngine::checkPreconditions(const base::Context&, const EngineSettings& settings) {
  auto enabled = c_.wminfo->IsOptionalFeatureEnabled("VirtualMachinePlatform");
  if (!enabled.ok()) return errs().WithRecovery(enabled.error(), recovery::WslVirtualMachinePlatformNotEnabled);
  if (!*enabled) {
    return errs().WithRecovery(errs().New("Virtual Machine Platform not enabled"),
                               recovery::WslVirtualMachinePlatformNotEnabled);
  }
  if (settings.WslUpdateRequired) return errs().WithRecovery(errs().New("WSL update required"), recovery::WslUpdateRequired);
  windows::wsl::wsldistro::InitDistroNames();
  return {};
}

// What a run holds from its start to its end: the run lock and the group of its parts.
struct wslEngine::runState {
  runState(engine::RunSlot& s, const base::Context& parent)
      : slot(s, parent), runCtx(base::WithCancel(slot.ctx())), group(runCtx.first) {}
  engine::RunSlot::Run slot;
  std::pair<base::Context, base::CancelFunc> runCtx;
  base::ErrGroup group;
};

base::Error wslEngine::Run(const base::Context& ctx, const EngineSettings& settings) {
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  base::Task start = Start("wsl engine run", ctx, settings, [result](base::Error err) { (void)result->TrySend(err); });
  base::Error err = result->Recv().value_or(base::Error());
  start.Join();
  return err;
}

base::Task wslEngine::Start(std::string name, const base::Context& ctx, const EngineSettings& settings,
                            std::function<void(base::Error)> done) {
  return base::Task(std::move(name), [this, ctx, settings, done = std::move(done)] {
    auto r = std::make_shared<runState>(slot_, ctx);
    base::ErrGroup& group = r->group;
    base::Error err = checkPreconditions(group.context(), settings);
    if (err) {
      err = errs().Wrap(err, "checking preconditions");
    } else if ((err = run(group.context(), group, settings, r->slot))) {
      err = withStartRecovery(err);
    }
    if (err) {
      r->slot.Ready(err);
      r->runCtx.second();
      group.Wait().IgnoreError();
      r.reset();
      return done(err);
    }
    // Once the engine runs, the end of its parts is the run's end: waited for by the event loop,
    // where this task waited in the group for the engine's whole life.
    group.WhenDone([this, r = std::move(r), done](base::Error groupErr) mutable {
      base::LongWork slow;
      base::Error err = stopped(r->group.context(), groupErr);
      if (err) {
        err = withStartRecovery(err);
        r->slot.Ready(err);
      }
      r->runCtx.second();
      // The run lock goes before the run's end is told, as when Run returns.
      r.reset();
      done(err);
    });
  });
}

base::Error wslEngine::run(const base::Context& ctx, base::ErrGroup& group, const EngineSettings& settings,
                           engine::RunSlot::Run& slot) {
  log().Info("wslEngine: starting WSL engine");
  dispatchInfoEvent("starting WSL engine");
  auto [sctx, span] = telemetry::NamedSpan(ctx, "wslEngine.run");

  log().Info("wslEngine: deploying and starting Osmason distro");
  if (base::Error err = c_.provisioner->Bootstrap(sctx, settings, group)) {
    span.End();
    {
      auto [uctx, ucancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
      auto update = c_.deps->CheckForWSLUpdate(uctx);
      ucancel();
      if (!update.ok()) {
        log().Warnf("checking if a WSL update is required: %v", update.error());
      } else if (*update) {
        return errs().WithRecovery(errs().New("WSL update required"), recovery::WslUpdateRequired);
      }
    }
    if (errs().Is(err, wslprovisioner::ErrDeployingWSL2Distributions)) {
      std::vector<base::Error> both = {err};
      if (base::Error cleared = c_.deps->ClearISOCache()) both.push_back(cleared);
      return errs().WithRecovery(base::Join(std::move(both)), recovery::WslNorvakDistroInstallationFailure);
    }
    // The group's first failure is what cancelled the start.
    if (cancelled(err) && ctx.IsDone()) {
      if (base::Error first = group.Wait()) err = first;
    }
    return errs().Wrap(err, "bootstrapping in the main distro");
  }

  log().Info("wslEngine: start Windows-side processes");
  if (base::Error err = c_.deps->ConnectToDistro()) {
    span.End();
    return errs().Wrap(err, "connecting to norvak-desktop distro");
  }
  log().Info("wslEngine: starting integration service");
  c_.integrationService->Start(ctx);
  slot.Ready({});
  log().Info("wslEngine: started");
  span.End();
  return {};
}

base::Error wslEngine::stopped(const base::Context& ctx, base::Error groupErr) {
  log().Info("wslEngine: stopping integration service");
  c_.integrationService->Stop(ctx);
  log().Info("stopping WSL engine");
  dispatchInfoEvent("stopping WSL engine");
  {
    auto [tctx, tcancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    if (base::Error err = c_.provisioner->TerminateNorvakWslDistros(tctx)) {
      log().Warnf("error while stopping engine: %v", err);
    }
    tcancel();
  }
  log().Info("stopped WSL engine");
  dispatchInfoEvent("stopped WSL engine");
  if (groupErr && !cancelled(groupErr) && base::Contains(groupErr.Message(), "running kindling:")) {
    return errs().WithRecovery(groupErr, recovery::WslAbruptStop);
  }
  return groupErr;
}

base::Error wslEngine::Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) {
  auto held = slot_.TryLock();
  if (!held.owns_lock()) return errs().New("cannot cleanup while engine is running");
  auto [sctx, span] = telemetry::NamedSpan(ctx, "wslEngine.cleanup");
  log().Info("wslEngine: Destroying distros");
  base::Error err = c_.provisioner->Unprovision(sctx, dataFolder, keepDisk);
  if (err) err = errs().Wrap(err, "unprovisoning norvak WSL distros");
  else err = c_.integrationService->Cleanup(sctx);
  span.End();
  return err;
}

}  // namespace norvak::corehost::engines::wslengine
