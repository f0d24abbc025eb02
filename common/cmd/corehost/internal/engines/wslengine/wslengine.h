// The engine of the container mode "linux/wsl": the provisioner deploys the system's own WSL 2
// distributions and starts kindling in them, which turns the system distribution into the VM
// with init as its first process; the socket forwarder then connects to init's through
// netferry, and the integration service serves the engine in users' own distributions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/cmd/corehost/internal/engines/engine/runslot.h"
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/service.h"
#include "common/cmd/corehost/internal/engines/wslengine/wslprovisioner/wslprovisioner.h"
#include "common/pkg/windows/wmi/wmi.h"

namespace norvak::corehost::engines::wslengine {

using EventPublisher = engine::EventPublisher;

struct Collaborators {
  std::shared_ptr<EventPublisher> dispatcher;
  std::shared_ptr<enginedeps::EngineDependencies> deps;
  std::shared_ptr<wslprovisioner::NorvakDistroProvisioner> provisioner;
  std::shared_ptr<wslintegration::WslIntegrationService> integrationService;
  std::shared_ptr<windows::wmi::WmiInfo> wminfo;
};

class wslEngine : public engine::Hypervisor {
 public:
  explicit wslEngine(Collaborators c);

  // Removes the system's distributions (and, unless keepDisk, their data); refused while a
  // run is in progress.
  base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) override;
  void ResetState() override { slot_.ResetState(); }
  // Returns once the run has ended: Stop or ctx ends it without an error, a failing task of
  // the run (kindling's exit among them) with its error.
  base::Error Run(const base::Context& ctx, const EngineSettings& settings) override;
  // Run without a thread while the engine runs: the task ends once the engine is up (or its
  // start has failed), and the end of the run's parts, waited for by the event loop, stops it.
  base::Task Start(std::string name, const base::Context& ctx, const EngineSettings& settings,
                   std::function<void(base::Error)> done) override;
  // Cancels the current run and returns once Run has returned.
  void Stop() override { slot_.Stop(); }
  // The start's outcome: ready once the integration service has started.
  base::Error WaitForReady(const base::Context& ctx) override { return slot_.WaitForReady(ctx); }

 private:
  base::Error checkPreconditions(const base::Context& ctx, const EngineSettings& settings);
  struct runState;
  // The start, up to the engine running.
  base::Error run(const base::Context& ctx, base::ErrGroup& group, const EngineSettings& settings,
                  engine::RunSlot::Run& slot);
  // The stop once the run's parts have ended; groupErr is their outcome.
  base::Error stopped(const base::Context& ctx, base::Error groupErr);
  void dispatchInfoEvent(const std::string& text);

  Collaborators c_;
  engine::RunSlot slot_;
};

// The recovery the error window offers for an error that ended a start, by the error's text;
// without a matching row the error is wrapped "starting WSL engine".
base::Error withStartRecovery(const base::Error& err);

}  // namespace norvak::corehost::engines::wslengine
