// Start-at-login: the AutoStart setting and the current user's Run and StartupApproved\Run
// entries kept in step both ways. A change of the setting is written to the registry; a change
// of the approval key (which other programs make too) is read back into the setting. A failure
// of the watching stops the backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/watchers/watchers_settings.h"
#include "common/pkg/windows/registry/registry.h"

namespace norvak::corehost::watchers {

inline constexpr const char* kRunKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr const char* kApprovalKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
inline constexpr const char* kValueName = "Norvak Desktop";

class Watcher {
 public:
  Watcher(std::function<void(base::Error)> cancelCause, std::shared_ptr<component::Settings<settings>> view,
          std::shared_ptr<component::SettingsUpdater<settings>> updater);
  // Waits for the watch loop, which ends with the context given to Start.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  base::Error Initialize();
  // Prepares the approval key, starts the key watcher and the loop, and returns.
  base::Error Start(const base::Context& ctx);

  // Called with the registry's and the setting's state each time the loop has compared them.
  std::function<void(bool registry, bool wanted)> comparedForTesting;

 private:
  base::ChannelWatch::Next watchStep(const base::Context& ctx, base::Channel<base::Error>& ended, base::Channel<settings>& notify,
                                     base::Error& failure);
  void handleStartupKeyChange(const base::Context& ctx);
  base::Result<bool> getAutoStart();
  base::Result<bool> getSystemStartup();
  base::Error setAutoStart(bool enabled);

  std::function<void(base::Error)> cancelCause;
  std::shared_ptr<component::Settings<settings>> view;
  std::shared_ptr<component::SettingsUpdater<settings>> settingsUpdater;
  std::string appPath;
  std::shared_ptr<windows::registry::RegistryKeyWatcher> keyWatcher;
  base::Channel<base::Error> callbackErrors{0};
  base::ChannelWatch loop;
};

std::shared_ptr<Watcher> newWatcher(const std::shared_ptr<component::Factory>& factory,
                                    std::function<void(base::Error)> cancelCause);

}  // namespace norvak::corehost::watchers
