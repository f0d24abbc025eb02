// The engine of the Windows-containers mode: no Linux VM runs; the privileged service runs the
// engine daemon for Windows containers on the host, and corehost only asks it to start, stop or
// remove it. While it runs, host entries are injected into starting Windows containers.
//
// On a host that cannot run Windows containers (this machine among them) the feature check
// fails the start with the not-supported error and its recovery before anything is started.
#pragma once

#include <memory>
#include <string>

#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/cmd/corehost/internal/engines/engine/runslot.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"

namespace norvak::corehost::engines::windowscontainers {

// The failure of the feature check on a Windows edition without the Containers feature.
extern const base::Error ErrNotSupported;

// The engine dependencies' part this engine uses: writing host entries into Windows containers
// as they start, until ctx ends.
class HostsInjector {
 public:
  virtual ~HostsInjector() = default;
  virtual base::Error InjectHostsOnWindowsContainerStart(const base::Context& ctx) = 0;
};

class windowsContainersEngine : public engine::Hypervisor {
 public:
  // certDir: the user's folder of registry certificates; stage: the staging services are in use.
  windowsContainersEngine(std::shared_ptr<windows::serviceclient::Client> serviceClient,
                          std::shared_ptr<engine::EventPublisher> dispatcher, std::string certDir,
                          std::shared_ptr<HostsInjector> deps, bool stage)
      : serviceClient_(std::move(serviceClient)),
        dispatcher_(std::move(dispatcher)),
        certDir_(std::move(certDir)),
        deps_(std::move(deps)),
        stage_(stage) {}

  // Without keepDisk asks the service to remove the engine; refused while a run is in progress.
  base::Error Cleanup(const base::Context& ctx, bool keepDisk, const std::string& dataFolder) override;
  void ResetState() override { slot_.ResetState(); }
  base::Error Run(const base::Context& ctx, const EngineSettings& settings) override;
  void Stop() override { slot_.Stop(); }
  base::Error WaitForReady(const base::Context& ctx) override { return slot_.WaitForReady(ctx); }

 private:
  base::Error checkPreconditions(const base::Context& ctx);
  base::Error run(engine::RunSlot::Run& run, const EngineSettings& settings);
  void infoEvent(const std::string& text);

  std::shared_ptr<windows::serviceclient::Client> serviceClient_;
  std::shared_ptr<engine::EventPublisher> dispatcher_;
  std::string certDir_;
  std::shared_ptr<HostsInjector> deps_;
  bool stage_;
  engine::RunSlot slot_;
};

}  // namespace norvak::corehost::engines::windowscontainers
