// The engines component: one running engine per container mode, the operations the rest of the
// backend may ask of them, the watcher that follows failures and settings, and recovery with the
// user when a start or a running engine fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel_watch.h"
#include "base/context.h"
#include "base/loop.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/engines/engine/engine.h"
#include "common/cmd/corehost/internal/engines/engine/settings.h"

namespace norvak::corehost::engines {

using HypervisorMap = std::map<engine::ContainerMode, std::shared_ptr<engine::Hypervisor>>;

// Recovery action labels the user may choose.
inline const std::string kActionQuit = "Quit";
inline const std::string kActionRestart = "Restart";
inline const std::string kActionContinue = "Continue";
inline const std::string kActionRetry = "Retry";
inline const std::string kActionDisableRosetta = "Disable Rosetta";
inline const std::string kActionRecoverWSLDistro = "Recover WSL distro";
inline const std::string kActionRemoveFromConfiguration = "Remove from configuration";
inline const std::string kActionCreateMissingDirectories = "Create missing directories";

// Shows an error and its recovery to the user and answers the label chosen.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual base::Result<std::string> ReportErrorToUser(const base::Context& ctx, const base::Error& err) = 0;
};

// The privileged-service mode manager as the engines use it.
class Rootless {
 public:
  virtual ~Rootless() = default;
  virtual base::Error Configure(const base::Context& ctx) = 0;
  virtual bool IsServiceRunning(const base::Context& ctx) = 0;
  // The error a Configure returns when the user chose to quit rather than start the service; empty
  // when there is none.
  virtual base::Error QuitError() const { return {}; }
};

// Removes the system's own WSL distribution.
using UnregisterDistroFunc = std::function<base::Error(const base::Context&, const std::string& name)>;

struct Collaborators {
  std::shared_ptr<component::Settings<Settings>> settings;
  std::shared_ptr<component::SettingsUpdater<Settings>> updater;
  std::shared_ptr<engine::Dependencies> deps;
  std::shared_ptr<Rootless> rootless;
  std::shared_ptr<engine::EventPublisher> dispatcher;
  std::shared_ptr<ErrorReporter> errorReporter;
  UnregisterDistroFunc unregisterDistro;
  std::string systemDistro = "norvak-desktop";
};

// The backend's view of the lifecycle.
class API {
 public:
  virtual ~API() = default;
  virtual base::Error CleanupEngine(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers) = 0;
  virtual base::Error DeleteDisk(const base::Context& ctx) = 0;
  virtual base::Error Restart(const base::Context& ctx) = 0;
  virtual base::Error RestartWithCallback(const base::Context& ctx,
                                          const std::function<base::Error(const base::Context&)>& callback) = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual std::string State() = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual base::Error SwitchEngine(const base::Context& ctx, const std::string& kind) = 0;
};

// A running engine of one mode: its state machine over the mode's hypervisor.
std::shared_ptr<engine::Engine> NewRunningEngine(engine::ContainerMode mode, std::shared_ptr<engine::Hypervisor> hv,
                                                 std::shared_ptr<engine::CrashChannel> crashChan,
                                                 std::shared_ptr<engine::Dependencies> deps,
                                                 std::shared_ptr<engine::EventPublisher> dispatcher);

// Waits for the engine API once the VM is ready; see WaitReady.
class ApiWaiter {
 public:
  explicit ApiWaiter(std::shared_ptr<engine::Dependencies> deps) : deps_(std::move(deps)) {}
  void SetTimeout(base::Duration d) { timeout_ = d; }
  // machineGroupWait answers the machine task group's first error once all of it has ended.
  base::Error WaitReady(const base::Context& ctx, const base::Context& machineCtx, const engine::ContainerMode& mode,
                        const std::function<base::Error()>& machineGroupWait);

 private:
  std::shared_ptr<engine::Dependencies> deps_;
  base::Duration timeout_{0};
};

class Engines : public API {
 public:
  // Every mode of the map gets a running engine; an empty entry gets none.
  Engines(Collaborators c, const HypervisorMap& hypervisors);
  ~Engines() override;

  base::Error CleanupEngine(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers) override;
  base::Error DeleteDisk(const base::Context& ctx) override;
  base::Error Restart(const base::Context& ctx) override;
  base::Error RestartWithCallback(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& callback) override;
  base::Error Start(const base::Context& ctx) override;
  std::string State() override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error SwitchEngine(const base::Context& ctx, const std::string& kind) override;

  // Starts the engine of the current settings, then follows the engines' failures and the
  // settings from the event loop until ctx ends or recovery gives up on a failure; done gets
  // how it ended, once every engine has stopped. The first start and each recovery run on a
  // worker of the pool; between them no thread waits.
  void Begin(const base::Context& ctx, std::function<void(base::Error)> done);
  // Begin, waiting for the end.
  base::Error Run(const base::Context& ctx);
  // Stops every engine and waits for the watcher to finish.
  void Shutdown(const base::Context& ctx);

 private:
  base::ChannelWatch::Next watchStep(const base::Context& ctx);
  void endWatcher(base::Error err);
  void waitForWatcher();
  base::Error doStart(const base::Context& ctx, Settings settings);
  void doStop(const engine::ContainerMode& mode);
  base::Error restartWithCallback(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& callback);
  base::Error cleanup(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers);
  std::shared_ptr<engine::Engine> engineOf(const engine::ContainerMode& mode) const;
  base::Context managerContext();
  void cancelManager();
  Settings current();
  engine::ContainerMode currentMode();
  void setCurrent(const Settings& s);

  // Recovery.
  base::Error recover(const base::Context& ctx, const base::Error& err, const Settings& settings);
  struct ActionOutcome {
    std::string action;
    Settings settings;
    base::Error err;
  };
  ActionOutcome recoverAction(const base::Context& ctx, const base::Error& err, Settings settings);
  // The settings to start again with when the failure mends itself (a WSL update), else why not.
  base::Result<Settings> autoRecover(const base::Context& ctx, const base::Error& err, Settings settings);

  Collaborators c_;
  std::map<engine::ContainerMode, std::shared_ptr<engine::Engine>> containerEngines_;
  std::shared_ptr<engine::CrashChannel> crashChan_;
  // Serialises the operations that change engines. State does not take it: it reads the current
  // mode and that engine's state, both of which are kept readable without waiting.
  std::mutex apiMutex_;
  // The watcher runs from Begin until it has stopped every engine; Shutdown waits for that.
  std::mutex watcherMutex_;
  std::condition_variable watcherEnded_;
  bool watching_ = false;
  std::function<void(base::Error)> watcherDone_;
  std::shared_ptr<base::Channel<Settings>> notify_;
  std::mutex fieldsMutex_;  // guards currentMode_, currentSettings_, ctx_, cancel_
  engine::ContainerMode currentMode_;
  Settings currentSettings_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  // Set when recovery ends the manager because the user chose to quit.
  std::atomic<bool> quit_{false};
  // Last: they end before what their callbacks read.
  base::LoopRegistration firstStart_;
  base::ChannelWatch watcher_;
};

}  // namespace norvak::corehost::engines
