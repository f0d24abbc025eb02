// The application routes: stopping, resetting and uninstalling the backend, and reading and
// changing the settings. The settings logic lives in the settings manager; this group decodes,
// calls it and answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/handlers/app/app_settings.h"
#include "common/pkg/backend/app/settings.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/sse.h"

namespace norvak::corehost::handlers::app {

using backend::app::FlatSettings;
using backend::app::GroupedSettings;
using backend::app::Settings;

// Stops the backend; the error, when set, is the cause.
using CancelBackend = std::function<void(base::Error)>;

// The flat wire form of a settings record, proxy passwords masked.
FlatSettings ToFlatSettings(const Settings& s);

// What stands in an answer for the password of a proxy address.
inline constexpr std::string_view kMaskedPassword = "********";
// The proxy address with its password masked; any other text unchanged.
std::string MaskProxyPassword(const std::string& address);

// A change sends back an address as an answer showed it: its masked password stands for the
// stored one, so that saving the settings screen unchanged keeps the password.
void RestoreMaskedPasswords(corehost::app::ChangeRequest& changes, const std::vector<std::string>& stored);

// The limits after which a quit or a reset that still runs leaves the process's stacks in the log.
struct WatchdogLimits {
  base::Duration quit = std::chrono::seconds(30);
  base::Duration reset = std::chrono::minutes(5);
};

class Handler : public ipc::Handler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(base::Context backendCtx, CancelBackend cancel, std::shared_ptr<component::Settings<Settings>> settings,
          std::shared_ptr<component::Settings<DaemonSettingsValues>> daemonSettings,
          std::shared_ptr<corehost::app::App> manager, WatchdogLimits limits = {});
  ~Handler() override;

  std::vector<ipc::Route> Routes() override;

  base::Error QuitNorvakDesktop(const base::Context& ctx);
  base::Error ReportFatalError(const base::Context& ctx, const std::string& message);
  base::Error UninstallNorvakDesktop(const base::Context& ctx);
  base::Error ResetNorvakDesktop(const base::Context& ctx);
  base::Result<FlatSettings> GetFlatSettings(const base::Context& ctx);
  GroupedSettings GetGroupedSettings(const base::Context& ctx);
  base::Result<GroupedSettings> UpdateSettings(const base::Context& ctx, corehost::app::ChangeRequest changes);

  // Publishes the current grouped settings on the settings stream (nothing once ctx ended).
  base::Error publishNewSettings(const base::Context& ctx);

 private:
  // Registers the change callbacks; needs the handler to be owned by a shared pointer.
  void watchChanges();
  friend std::shared_ptr<Handler> NewHandler(base::Context, CancelBackend, std::shared_ptr<component::Factory>,
                                             std::shared_ptr<corehost::app::App>, WatchdogLimits);

  base::Error quit(ipc::Session& s);
  base::Error fatal(ipc::Session& s);
  base::Error uninstall(ipc::Session& s);
  base::Error reset(ipc::Session& s);
  base::Error getFlatSettings(ipc::Session& s);
  base::Error getGroupedSettings(ipc::Session& s);
  base::Error streamSettings(ipc::Session& s);

  base::Context backendCtx;
  CancelBackend cancelBackend;
  std::shared_ptr<component::Settings<Settings>> settings;
  std::shared_ptr<component::Settings<DaemonSettingsValues>> daemonSettings;
  std::shared_ptr<ipc::Events> events;
  std::shared_ptr<corehost::app::App> appManager;
  WatchdogLimits limits;
  // The newest record a change callback was given; the view itself takes it only after the
  // callback returns.
  std::mutex latestMu;
  std::optional<Settings> latest;
};

std::shared_ptr<Handler> NewHandler(base::Context backendCtx, CancelBackend cancel,
                                    std::shared_ptr<component::Factory> factory,
                                    std::shared_ptr<corehost::app::App> manager, WatchdogLimits limits = {});

}  // namespace norvak::corehost::handlers::app
