// The install screen's routes: finish or cancel the first-run screen that start-up waits for,
// check and repair the installation, follow its state, and record the onboarding.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/handlers/install/install_settings.h"
#include "common/cmd/corehost/internal/report/report.h"
#include "common/pkg/backend/install/install.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::install {

using backend::install::State;

// The installation's integrity checker.
class IntegrityChecker {
 public:
  virtual ~IntegrityChecker() = default;
  virtual base::Result<State> CheckInstall(const base::Context& ctx) = 0;
  virtual base::Error Repair(const base::Context& ctx) = 0;
  // Called with every state the checker finds on its own.
  virtual void OnStateChange(std::function<base::Error(const State&)> callback) = 0;
};

// The command-line choices of the install screen.
struct CLIChoices {
  std::string binPath;
  bool defaultSocket = false;
  bool integrityCheck = false;
  bool requireHelper = false;
  bool cliHints = false;
  bool composeV1Alias = false;
  bool fromInstallScreen = false;
  bool shellCompletion = false;
};

class CLIConfiguration {
 public:
  virtual ~CLIConfiguration() = default;
  virtual base::Error Apply(const base::Context& ctx, const CLIChoices& choices) = 0;
};

// The checker and configuration of this platform, which have nothing to check or apply: the
// check answers an empty state, a repair succeeds, and no state is ever reported.
std::shared_ptr<IntegrityChecker> PlatformIntegrityChecker();
std::shared_ptr<CLIConfiguration> PlatformCLIConfiguration();

class Handler : public ipc::Handler {
 public:
  Handler(std::shared_ptr<CLIConfiguration> cmdline, std::shared_ptr<IntegrityChecker> integrity,
          std::shared_ptr<report::ErrorReporter> errorReporter,
          std::shared_ptr<component::SettingsUpdater<settings>> settings);
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;

  base::Error FinishInstall(const base::Context& ctx, const backend::install::Settings& s);
  base::Error CancelInstall(const base::Context& ctx);
  base::Result<State> CheckInstall(const base::Context& ctx);
  base::Error RepairInstall(const base::Context& ctx);
  base::Error SetUserOnboarded(const base::Context& ctx);
  // Returns once the screen was finished or cancelled, or ctx ends.
  void WaitForFinish(const base::Context& ctx);
  bool Cancelled() const { return cancelled.load(); }

 private:
  void wake();

  base::Channel<bool> waitChan{1};
  std::atomic<bool> cancelled{false};
  std::shared_ptr<ipc::Events> events;
  std::shared_ptr<CLIConfiguration> cmdline;
  std::shared_ptr<IntegrityChecker> integrity;
  std::shared_ptr<report::ErrorReporter> errorReporter;
  std::shared_ptr<component::SettingsUpdater<settings>> settings_;
};

std::shared_ptr<Handler> NewHandler(const std::shared_ptr<component::Factory>& factory,
                                    std::shared_ptr<CLIConfiguration> cmdline,
                                    std::shared_ptr<IntegrityChecker> integrity,
                                    std::shared_ptr<report::ErrorReporter> errorReporter);

}  // namespace norvak::corehost::handlers::install
