/*
 * Runs a Hyper-V VM as a series of requests to the service client and turns each failure into an
 * error that can carry a recovery. Run takes slot_, checks the host and then passes to run, which
 * creates and starts the VM, signals ready and blocks until its context ends. WaitForReady,
 * Cleanup and the header's Stop and ResetState meet that run only through slot_, so they may be
 * called from other threads while Run blocks. A start that fails reports the same error twice: as
 * Run's result and through the ready signal.
 */
#include "common/cmd/corehost/internal/engines/hypervengine/hypervengine.h"

#include <chrono>

#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::engines::hypervengine {
namespace {

using windows::serviceclient::Feature;

// Built on first use, so nothing here depends on the order in which source files initialise their
// statics.
const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("hypervengine", {});
  return h;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("hypervengine");
  return l;
}

const Feature kHyperVFeature{"Microsoft-Hyper-V", "Hyper-V Platform"};

// Ends a span with the outcome of its step.
struct spanScope {
  explicit spanScope(telemetry::Span s) : span(std::move(s)) {}
  ~spanScope() { span.End(); }
  // Hands err back unchanged so that it can wrap a return expression; an empty error leaves the
  // span without a recorded failure.
  base::Error Done(base::Error err) {
    if (err) span.RecordError(err);
    return err;
  }
  telemetry::Span span;
};

}  // namespace

// The first failed check decides the error, so the order runs from the Windows feature through its
// service to the hypervisor. A request that itself fails is wrapped without a recovery, since it
// says nothing about the host.
base::Error hyperVEngine::checkPreconditions(const base::Context& parent) {
  auto [ctx, span] = telemetry::StartSpan(parent, "hypervengine.checkPreconditions");
  spanScope scope(span);
  log().Info("checking Hyper-V preconditions");
  auto missing = serviceClient_->CheckWindowsFeatures(ctx, {kHyperVFeature});
  if (!missing.ok()) return scope.Done(errs().Wrap(missing.error(), "checking windows features"));
  if (!missing->NotAvailable.empty()) {
    return scope.Done(errs().WithRecovery(errs().New("Hyper-V feature not supported"),
                                          recovery::HyperVFeatureNotSupported));
  }
  if (!missing->NotEnabled.empty()) {
    return scope.Done(
        errs().WithRecovery(errs().New("Hyper-V feature not enabled"), recovery::HyperVFeatureNotEnabled));
  }
  auto [virt, err] = serviceClient_->CheckVirtualization(ctx);
  if (err) return scope.Done(errs().Wrap(err, "checking virtualization settings"));
  if (!virt.VmmsServiceAvailable) {
    return scope.Done(
        errs().WithRecovery(errs().New("Hyper-V Service not available"), recovery::HyperVServiceNotAvailable));
  }
  // Tested before HypervisorPresent, so a broken service is reported even when a hypervisor is
  // there.
  if (!virt.VmmsServiceError.empty()) {
    return scope.Done(errs().WithRecovery(errs().New(virt.VmmsServiceError), recovery::HyperVServiceError));
  }
  if (virt.HypervisorPresent) return {};
  return scope.Done(
      errs().WithRecovery(errs().New("Hyper-V hypervisor not present"), recovery::HyperVHypervisorNotPresent));
}

base::Error hyperVEngine::Run(const base::Context& parent, const EngineSettings& settings) {
  auto [ctx, span] = telemetry::StartSpan(parent, "hypervengine.Run");
  spanScope scope(span);
  // Holds the slot until this function returns, which is what makes Cleanup refuse meanwhile. The
  // steps below use run.ctx() rather than ctx, because that is the context Stop ends.
  engine::RunSlot::Run run(slot_, ctx);
  if (auto err = checkPreconditions(run.ctx())) {
    // Wrapped without HyperVError, so the specific recovery chosen by checkPreconditions stays the
    // one that is found.
    base::Error wrapped = errs().Wrap(err, "checking preconditions");
    run.Ready(wrapped);
    return scope.Done(wrapped);
  }
  base::Error err = this->run(run.ctx(), run, settings);
  // A failed hosts refresh, for example, reads "running Hyper-V engine: refreshing DNS hosts:
  // boom" and carries HyperVError.
  if (err) err = errs().WithRecovery(errs().Wrap(err, "running Hyper-V engine"), recovery::HyperVError);
  run.Ready(err);
  return scope.Done(err);
}

base::Error hyperVEngine::run(const base::Context& parent, engine::RunSlot::Run& run,
                              const EngineSettings& settings) {
  auto [ctx, span] = telemetry::StartSpan(parent, "hypervengine.run");
  spanScope scope(span);
  log().Info("running HyperV engine");
  infoEvent("starting Hyper-V engine");
  if (auto err = serviceClient_->DNSRefreshHosts(ctx)) return errs().Wrap(err, "refreshing DNS hosts");
  // A VM left running by an earlier run would keep the old settings.
  if (auto err = serviceClient_->HyperVStop(ctx)) log().Error(errs().Wrap(err, "stopping Hyper-V VM").Message());
  if (auto err = serviceClient_->HyperVCreate(ctx, settings.Cpus, settings.DataFolder, settings.DiskSizeMiB,
                                              settings.MemoryMiB)) {
    return errs().Wrap(err, "creating Hyper-V VM");
  }
  if (auto err = serviceClient_->HyperVStart(ctx)) return errs().Wrap(err, "starting Hyper-V VM");
  log().Info("hyperVEngine: started");
  // Ready means that the start request succeeded; the engine API has not been probed at this
  // point.
  run.Ready({});

  ctx.Wait();
  log().Info("stopping HyperV engine");
  // The run's context has ended: the stop gets a deadline of its own, still in the run's span.
  auto [stopCtx, cancel] = base::WithTimeout(
      telemetry::ContextWithRemoteSpanContext(base::Context::Background(), telemetry::SpanContextFromContext(ctx)),
      std::chrono::seconds(10));
  base::ScopedCancel release(cancel);
  // Unlike the stop before the create, a failure here becomes the run's result. Wrapping an empty
  // error leaves it empty, so a clean stop ends the run without one.
  return errs().Wrap(serviceClient_->HyperVStop(stopCtx), "stopping Hyper-V VM");
}

base::Error hyperVEngine::WaitForReady(const base::Context& parent) {
  auto [ctx, span] = telemetry::StartSpan(parent, "hypervengine.WaitForReady");
  spanScope scope(span);
  return scope.Done(slot_.WaitForReady(ctx));
}

base::Error hyperVEngine::Cleanup(const base::Context& parent, bool keepDisk, const std::string& dataFolder) {
  auto [ctx, span] = telemetry::StartSpan(parent, "hypervengine.Cleanup");
  spanScope scope(span);
  // Tries the lock instead of waiting, so a cleanup during a run fails at once. The lock is kept
  // until the function returns and so covers the whole destroy request.
  auto held = slot_.TryLock();
  if (!held.owns_lock()) return scope.Done(errs().New("cannot cleanup while engine is running"));
  return scope.Done(errs().Wrap(serviceClient_->HyperVDestroy(ctx, dataFolder, keepDisk), "destroying Hyper-V VM"));
}

// Events are informative only: one that cannot be sent is logged and does not fail the run.
void hyperVEngine::infoEvent(const std::string& text) {
  backend::events::Event ev;
  ev.Content = text;
  ev.Source = "hypervengine";
  if (auto err = dispatcher_->PushEvent(ev)) log().Warnf("failed to dispatch info event: %v", err);
}

std::shared_ptr<engine::Hypervisor> New(std::shared_ptr<windows::serviceclient::Client> serviceClient,
                                        std::shared_ptr<engine::EventPublisher> dispatcher) {
  return std::make_shared<hyperVEngine>(std::move(serviceClient), std::move(dispatcher));
}

}  // namespace norvak::corehost::engines::hypervengine
