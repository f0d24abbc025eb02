// The modules store: the modules of the manifest offered for this platform, joined with the
// versions of the plug-ins installed now and the versions their backups bring back.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/modules/modules.h"

namespace norvak::backend {
class Client;
}

namespace norvak::corehost::modules {

using backend::modules::Module;
using backend::modules::ModuleList;
using backend::modules::Settings;
using backend::modules::SettingsAccessor;
using backend::modules::UpdateEvent;

class FeatureChecker {
 public:
  virtual ~FeatureChecker() = default;
  virtual bool IsEnabled(const base::Context& ctx, const std::string& feature) = 0;
};

class ManifestAccessor {
 public:
  virtual ~ManifestAccessor() = default;
  virtual base::Result<std::vector<Module>> Get(const base::Context& ctx) = 0;
};

struct InstalledPlugin {
  std::string Name;
  std::string Version;
};

class CliPluginLister {
 public:
  virtual ~CliPluginLister() = default;
  virtual base::Result<std::vector<InstalledPlugin>> ListPlugins() = 0;
};

// The backend's flags (GET /features) and flat settings (GET /app/settings/flat).
std::shared_ptr<FeatureChecker> ClientFeatureChecker(std::shared_ptr<backend::Client> client);
std::shared_ptr<SettingsAccessor> BackendClientSettingsAccessor(std::shared_ptr<backend::Client> client);
// The plug-ins of a fresh command-line object.
std::shared_ptr<CliPluginLister> PluginLister();

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::vector<UpdateEvent>> GetAvailableUpdates(const base::Context& ctx) = 0;
  virtual base::Result<Module> GetModule(const std::string& name) = 0;
  virtual base::Result<ModuleList> GetModuleList() = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
};

class RemoteStore : public Store {
 public:
  RemoteStore(std::shared_ptr<FeatureChecker> featureChecker, std::shared_ptr<SettingsAccessor> settingsAccessor,
              std::shared_ptr<ManifestAccessor> manifestAccessor, std::shared_ptr<CliPluginLister> cliPluginsLister,
              std::string modulesFolder);

  base::Result<std::vector<UpdateEvent>> GetAvailableUpdates(const base::Context& ctx) override;
  base::Result<Module> GetModule(const std::string& name) override;
  base::Result<ModuleList> GetModuleList() override;
  base::Error Refresh(const base::Context& ctx) override;

 private:
  base::Error refreshInternal(const base::Context& ctx);
  base::Result<ModuleList> moduleListLocked();

  std::shared_mutex m;
  bool initialised = false;
  std::shared_ptr<FeatureChecker> featureChecker;
  std::shared_ptr<SettingsAccessor> settingsAccessor;
  std::shared_ptr<ManifestAccessor> manifestAccessor;
  ModuleList data;
  std::shared_ptr<CliPluginLister> cliPluginsLister;
  std::string modulesFolder;
};

// Refreshes at once; a failure is only logged and the store starts empty.
std::shared_ptr<RemoteStore> NewRemoteStore(const base::Context& ctx, std::shared_ptr<ManifestAccessor> manifest,
                                            std::shared_ptr<FeatureChecker> featureChecker,
                                            std::shared_ptr<SettingsAccessor> settingsAccessor,
                                            std::shared_ptr<CliPluginLister> lister, std::string modulesFolder);

// The modules keys of module.json: only "Previous" "Version" is read here. A missing file
// is an empty version.
base::Result<std::string> PreviousVersion(const std::string& moduleFolder);

}  // namespace norvak::corehost::modules
