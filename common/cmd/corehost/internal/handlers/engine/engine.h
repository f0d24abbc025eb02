// The engine routes: start, stop, restart, switch and clean up the engines, reset the data disk,
// and read or change the engine daemon configurations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/containerddefaults/containerddefaults.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/handlers/engine/engine_settings.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::engine {

using backend::app::NorvakdConfiguration;

// The engine lifecycle behind the idle monitor: operations that bring the engine up reset the
// resource saver first.
using EngineProxy = engines::API;

// Opens a page of the desktop user interface with its arguments.
using UIOpener = std::function<base::Error(const std::string& page, const std::vector<std::string>& args)>;

// The image-store choice after a disk reset (the "purge" default); a store that ends up on uses
// the overlayfs snapshotter.
containerddefaults::Settings PurgeDefaults(containerddefaults::Settings current, bool enableByDefault,
                                           bool enableAfterReset);

class Handler : public ipc::Handler {
 public:
  Handler(UIOpener electron, std::shared_ptr<EngineProxy> engines, std::shared_ptr<features::Query> featureQuery,
          std::shared_ptr<component::Settings<settings>> daemonSettings,
          std::shared_ptr<component::SettingsUpdater<containerddefaults::Settings>> containerdSettings,
          std::shared_ptr<component::SettingsUpdater<settings>> daemonSettingsUpdater);

  std::vector<ipc::Route> Routes() override;

  NorvakdConfiguration GetDaemonConfiguration(const base::Context& ctx);
  NorvakdConfiguration GetWindowsDaemonConfiguration(const base::Context& ctx);
  NorvakdConfiguration SetDaemonConfiguration(const base::Context& ctx, const NorvakdConfiguration& config);
  NorvakdConfiguration SetWindowsDaemonConfiguration(const base::Context& ctx, const NorvakdConfiguration& config);
  NorvakdConfiguration UpdateDaemonConfiguration(const base::Context& ctx, const NorvakdConfiguration& changes);
  NorvakdConfiguration UpdateWindowsDaemonConfiguration(const base::Context& ctx, const NorvakdConfiguration& changes);
  base::Error DeleteDaemonConfiguration(const base::Context& ctx);
  base::Error DeleteWindowsDaemonConfiguration(const base::Context& ctx);
  base::Error StartEngine(const base::Context& ctx);
  base::Error StopEngine(const base::Context& ctx);
  base::Error RestartEngine(const base::Context& ctx, bool openContainerView);
  base::Error SwitchEngine(const base::Context& ctx, const std::string& mode);
  base::Error CleanupEngine(const base::Context& ctx, bool hyperv, bool windowsContainers, bool wsl2);
  base::Error ResetDisk(const base::Context& ctx);

 private:
  using Member = NorvakdConfiguration settings::*;
  NorvakdConfiguration get(Member member);
  NorvakdConfiguration set(Member member, const NorvakdConfiguration& config);
  NorvakdConfiguration update(Member member, const NorvakdConfiguration& changes);
  ipc::Route configRoute(ipc::Method method, const std::string& path,
                         NorvakdConfiguration (Handler::*op)(const base::Context&, const NorvakdConfiguration&));

  UIOpener electron;
  std::shared_ptr<EngineProxy> engines;
  std::shared_ptr<features::Query> featureQuery;
  std::shared_ptr<component::Settings<settings>> daemonSettings;
  std::shared_ptr<component::SettingsUpdater<containerddefaults::Settings>> containerdSettings;
  std::shared_ptr<component::SettingsUpdater<settings>> daemonSettingsUpdater;
};

// The group over the backend's settings.
std::shared_ptr<Handler> NewHandler(UIOpener electron, std::shared_ptr<EngineProxy> engines,
                                    std::shared_ptr<features::Query> featureQuery,
                                    const std::shared_ptr<component::Factory>& factory);

}  // namespace norvak::corehost::handlers::engine
