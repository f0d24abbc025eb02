// The machine of the Hyper-V mode: every step that needs system rights (checking Windows, the
// hosts file, creating, starting, stopping and destroying the VM) is a request to the
// privileged service. Waiting for the engine API inside the VM is the running engine's part.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/cmd/corehost/internal/engines/engine/runslot.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"

namespace norvak::corehost::engines::hypervengine {

class hyperVEngine : public engine::Hypervisor {
 public:
  hyperVEngine(std::shared_ptr<windows::serviceclient::Client> serviceClient,
               std::shared_ptr<engine::EventPublisher> dispatcher)
      : serviceClient_(std::move(serviceClient)), dispatcher_(std::move(dispatcher)) {}

  // Destroys the VM (and its disk unless keepDisk); refused while a run is in progress.
  base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) override;
  void ResetState() override { slot_.ResetState(); }
  // Checks that Windows can run Hyper-V, creates and starts the VM, signals ready and holds
  // the run until it is cancelled, then stops the VM.
  base::Error Run(const base::Context& ctx, const EngineSettings& settings) override;
  void Stop() override { slot_.Stop(); }
  base::Error WaitForReady(const base::Context& ctx) override;

 private:
  base::Error checkPreconditions(const base::Context& ctx);
  base::Error run(const base::Context& ctx, engine::RunSlot::Run& run, const EngineSettings& settings);
  void infoEvent(const std::string& text);

  std::shared_ptr<windows::serviceclient::Client> serviceClient_;
  std::shared_ptr<engine::EventPublisher> dispatcher_;
  engine::RunSlot slot_;
};

std::shared_ptr<engine::Hypervisor> New(std::shared_ptr<windows::serviceclient::Client> serviceClient,
                                        std::shared_ptr<engine::EventPublisher> dispatcher);

}  // namespace norvak::corehost::engines::hypervengine
