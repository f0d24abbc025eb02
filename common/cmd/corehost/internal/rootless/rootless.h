// The privileged-service mode manager: it reconciles the privileged Windows service with the
// settings each time an engine starts. A required service that is not running is started
// (with the user's consent and the right group membership) and set to start automatically; a
// service that is not required is set to start on demand and asked to exit.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/rootless/rootless_settings.h"
#include "common/cmd/corehost/internal/rootless/usermanager.h"
#include "common/pkg/windows/serviceclient/serviceclient.h"
#include "common/pkg/windows/wmi/wmi.h"

namespace norvak::corehost::rootless {

inline const std::string kGroupName = "norvak-users";

// Configure's answer when a required service is not running and the user chose to quit.
extern const base::Error ErrQuit;
extern const base::Error ErrServiceNotRunning;

class RootlessManager : public engines::Rootless {
 public:
  RootlessManager(std::shared_ptr<component::Settings<rootlessSettings>> settings,
                  std::shared_ptr<component::SettingsUpdater<rootlessSettings>> settingsUpdater,
                  std::shared_ptr<windows::wmi::WmiInfo> wmi,
                  std::shared_ptr<windows::serviceclient::Client> serviceClient,
                  std::shared_ptr<engines::ErrorReporter> errorReporter, std::shared_ptr<UserManager> userManager);

  base::Error Configure(const base::Context& ctx) override;
  // Never fails: a WMI failure answers false.
  bool IsServiceRunning(const base::Context& ctx) override;
  base::Error QuitError() const override { return ErrQuit; }

 private:
  bool rootlessRequired(const base::Context& ctx, const rootlessSettings& s);
  base::Error checkGroupMembership();
  base::Result<std::string> recover(const base::Context& ctx, const base::Error& err);
  base::Error startService(const base::Context& ctx);
  base::Error stopService(const base::Context& ctx);
  base::Error setServiceStartMode(const base::Context& ctx, const std::string& mode);
  base::Error waitForServiceState(const base::Context& ctx, const std::string& desired);

  std::shared_ptr<component::Settings<rootlessSettings>> settings_;
  std::shared_ptr<component::SettingsUpdater<rootlessSettings>> settingsUpdater_;
  std::shared_ptr<windows::wmi::WmiInfo> wmi_;
  std::shared_ptr<windows::serviceclient::Client> serviceClient_;
  std::shared_ptr<engines::ErrorReporter> errorReporter_;
  std::shared_ptr<UserManager> userManager_;
};

std::shared_ptr<RootlessManager> NewManager(const std::shared_ptr<component::Factory>& factory,
                                            std::shared_ptr<windows::serviceclient::Client> serviceClient,
                                            std::shared_ptr<engines::ErrorReporter> errorReporter,
                                            std::shared_ptr<windows::wmi::WmiInfo> wmi,
                                            std::shared_ptr<UserManager> userManager);

}  // namespace norvak::corehost::rootless
