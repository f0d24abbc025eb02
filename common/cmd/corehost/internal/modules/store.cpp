/*
 * Keeps the list of manifest modules offered for this platform and joins it on demand with what is
 * installed. A refresh passes the feature flag, then the settings, then the manifest, and stores
 * the filtered result in data. Reads never change data: they match it against the plug-ins listed
 * at that moment and the version recorded in each module's module.json. The mutex m guards data
 * and initialised, so the public methods take it and the private helpers expect it to be held
 * already.
 */
#include "common/cmd/corehost/internal/modules/store.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/format.h"
#include "base/json.h"
#include "base/json_any.h"
#include "base/semver.h"
#include "base/strings.h"
#include "cli/command/cli.h"
#include "cli/plugins/manager/manager.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::modules {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("Modules");
  return l;
}

class clientFeatureChecker : public FeatureChecker {
 public:
  explicit clientFeatureChecker(std::shared_ptr<backend::Client> c) : client(std::move(c)) {}
  // A failed request counts as a disabled feature. refreshInternal then returns success without
  // fetching anything, so the error shows up only in the log.
  bool IsEnabled(const base::Context& ctx, const std::string& feature) override {
    auto features = client->GetFeatures(ctx);
    if (!features.ok()) {
      log().Warnf("could not get features: %v", features.error());
      return false;
    }
    auto it = features->find(feature);
    return it != features->end() && it->second.Enabled;
  }
  std::shared_ptr<backend::Client> client;
};

class settingsAccessor : public SettingsAccessor {
 public:
  explicit settingsAccessor(std::shared_ptr<backend::Client> c) : client(std::move(c)) {}
  base::Result<Settings> GetSettings(const base::Context& ctx) override {
    auto flat = client->GetFlatSettings(ctx);
    if (!flat.ok()) return flat.error();
    Settings s;
    // A missing key or a value that is not a boolean reads as false, so module updates stay on
    // unless the backend explicitly says otherwise.
    auto boolean = [&](const char* key) {
      auto it = flat->find(key);
      return it != flat->end() && it->second.is_boolean() && it->second.get<bool>();
    };
    s.DisableModulesUpdate = boolean("disableModulesUpdate");
    s.UseNightlyBuildUpdates = boolean("useNightlyBuildUpdates");
    if (auto it = flat->find("integratedWslDistros"); it != flat->end() && it->second.is_array()) {
      for (const auto& d : it->second) {
        // Entries that are not strings are dropped without an error, and the rest of the list is
        // still used.
        if (d.is_string()) s.IntegratedWslDistros.push_back(d.get<std::string>());
      }
    }
    return s;
  }
  std::shared_ptr<backend::Client> client;
};

class pluginLister : public CliPluginLister {
 public:
  base::Result<std::vector<InstalledPlugin>> ListPlugins() override {
    auto cli = cli::command::NewNorvakCli();
    if (!cli.ok()) return cli.error();
    auto plugins = cli::plugins::manager::ListPlugins(**cli, {});
    if (!plugins.ok()) return plugins.error();
    std::vector<InstalledPlugin> out;
    for (const auto& p : *plugins) out.push_back({p.Name, p.Version});
    return out;
  }
};

}  // namespace

std::shared_ptr<FeatureChecker> ClientFeatureChecker(std::shared_ptr<backend::Client> client) {
  return std::make_shared<clientFeatureChecker>(std::move(client));
}
std::shared_ptr<SettingsAccessor> BackendClientSettingsAccessor(std::shared_ptr<backend::Client> client) {
  return std::make_shared<settingsAccessor>(std::move(client));
}
std::shared_ptr<CliPluginLister> PluginLister() { return std::make_shared<pluginLister>(); }

base::Result<std::string> PreviousVersion(const std::string& moduleFolder) {
  const std::string file = moduleFolder + "/module.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // No record means that no previous version is known, which ResetAll takes as nothing to reset.
    // Other open errors are reported, so an unreadable record is not mistaken for an absent one.
    if (errno == ENOENT) return std::string();
    return base::PathErrno("open", file, errno);
  }
  backend::modules::Info info;
  if (auto err = base::json::Unmarshal(std::string(std::istreambuf_iterator<char>(in), {}), info)) return err;
  return info.Previous.Version;
}

RemoteStore::RemoteStore(std::shared_ptr<FeatureChecker> f, std::shared_ptr<SettingsAccessor> s,
                         std::shared_ptr<ManifestAccessor> manifest, std::shared_ptr<CliPluginLister> lister,
                         std::string folder)
    : featureChecker(std::move(f)),
      settingsAccessor(std::move(s)),
      manifestAccessor(std::move(manifest)),
      cliPluginsLister(std::move(lister)),
      modulesFolder(std::move(folder)) {}

std::shared_ptr<RemoteStore> NewRemoteStore(const base::Context& ctx, std::shared_ptr<ManifestAccessor> manifest,
                                            std::shared_ptr<FeatureChecker> featureChecker,
                                            std::shared_ptr<SettingsAccessor> settings,
                                            std::shared_ptr<CliPluginLister> lister, std::string modulesFolder) {
  auto s = std::make_shared<RemoteStore>(std::move(featureChecker), std::move(settings), std::move(manifest),
                                         std::move(lister), std::move(modulesFolder));
  // After a failure initialised stays false, so the first GetAvailableUpdates tries the fetch
  // again.
  if (auto err = s->Refresh(ctx)) log().Warnf("fetching modules info: %v", err);
  return s;
}

// Needs m held exclusively, since it writes data and initialised. Both "disabled" exits return
// success but leave the two fields as they were: an earlier list stays in use, and a store never
// filled stays uninitialised.
base::Error RemoteStore::refreshInternal(const base::Context& ctx) {
  if (!featureChecker->IsEnabled(ctx, "DesktopModules")) {
    log().Info("modules disabled, ignoring refresh");
    return {};
  }
  auto settings = settingsAccessor->GetSettings(ctx);
  if (!settings.ok()) return settings.error();
  if (settings->DisableModulesUpdate) {
    log().Info("modules disabled in settings ignoring refresh");
    return {};
  }
  auto modules = manifestAccessor->Get(ctx);
  if (!modules.ok()) {
    log().Warnf("unmarshalling modules manifest: %+v", modules.error());
    return modules.error();
  }
  ModuleList kept;
  for (const auto& m : *modules) {
    // No restriction means the module is offered on every platform. Otherwise an entry must equal
    // windows/amd64 once trimmed: " windows/amd64" is kept, while a module listing only
    // "linux/arm64" is left out.
    if (m.RestrictedTo.empty()) {
      kept.Modules.push_back(m);
      continue;
    }
    for (const auto& platform : m.RestrictedTo) {
      if (base::TrimSpace(platform) == "windows/amd64") kept.Modules.push_back(m);
    }
  }
  // Reached only once the whole manifest has been read and filtered, so a failed refresh keeps the
  // previous list.
  data = std::move(kept);
  initialised = true;
  return {};
}

base::Error RemoteStore::Refresh(const base::Context& ctx) {
  std::unique_lock lock(m);
  return refreshInternal(ctx);
}

// Needs m held, shared or exclusive. Installed versions are looked up on each call, so a newly
// installed plug-in shows up without a refresh.
base::Result<ModuleList> RemoteStore::moduleListLocked() {
  // With nothing on offer, the plug-in listing is skipped, and so are its possible errors.
  if (data.Modules.empty()) return ModuleList{};
  auto installed = cliPluginsLister->ListPlugins();
  if (!installed.ok()) return installed.error();
  ModuleList out;
  for (const auto& mod : data.Modules) {
    auto plugin = std::find_if(installed->begin(), installed->end(),
                               [&](const InstalledPlugin& p) { return p.Name == mod.Name; });
    // A module whose plug-in is not installed is left out rather than failing the list, so it can
    // be neither updated nor reset through this store.
    if (plugin == installed->end()) {
      log().Infof("could not get current version for module %s: %v", mod.Name,
                  base::Errorf("module %s not found ", mod.Name));
      continue;
    }
    auto previous = PreviousVersion(modulesFolder + "/" + mod.Name);
    // Unlike a missing plug-in, one unreadable or malformed module.json fails the whole list, and
    // with it GetModule for other names.
    if (!previous.ok()) return previous.error();
    // The versions go into a copy, leaving data as the manifest gave it.
    Module copy = mod;
    copy.CurrentVersion = plugin->Version;
    copy.PreviousVersion = *previous;
    out.Modules.push_back(std::move(copy));
  }
  std::stable_sort(out.Modules.begin(), out.Modules.end(),
                   [](const Module& a, const Module& b) { return a.Name < b.Name; });
  return out;
}

base::Result<ModuleList> RemoteStore::GetModuleList() {
  std::shared_lock lock(m);
  return moduleListLocked();
}

// Builds the full joined list to find one entry, so "not found" also covers a module that is in
// the manifest but not installed.
base::Result<Module> RemoteStore::GetModule(const std::string& name) {
  std::shared_lock lock(m);
  auto list = moduleListLocked();
  if (!list.ok()) return list.error();
  for (const auto& mod : list->Modules) {
    if (mod.Name == name) return mod;
  }
  return base::Errorf("module %s not found", name);
}

base::Result<std::vector<UpdateEvent>> RemoteStore::GetAvailableUpdates(const base::Context& ctx) {
  // Exclusive because the first call may fill data. The lock is not recursive, so this calls the
  // helpers and not Refresh or GetModuleList, which would lock m again.
  std::unique_lock lock(m);
  // Once a fetch has succeeded, later calls compare against the stored manifest, and only Refresh
  // brings in a newer one.
  if (!initialised) {
    if (auto err = refreshInternal(ctx)) return err;
  }
  auto list = moduleListLocked();
  if (!list.ok()) return list.error();
  std::vector<UpdateEvent> out;
  for (const auto& mod : list->Modules) {
    // Only a strictly newer offer counts: 1.3.0 over an installed 1.2.0 gives an event, while an
    // equal or older one gives none.
    if (base::semver::CompareGo(mod.Version, mod.CurrentVersion) > 0) out.push_back({mod, "update_available"});
  }
  return out;
}

}  // namespace norvak::corehost::modules
