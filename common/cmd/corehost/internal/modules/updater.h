// The modules updater: installs the newer version of each module into the user's plug-in
// folder with a backup of what it replaces, and puts back the state from before the first
// module update. Every update and reset is reported as a usage event.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_any.h"
#include "base/partial.h"
#include "common/cmd/corehost/internal/modules/store.h"
#include "common/cmd/corehost/internal/modules/utils/extract.h"
#include "common/cmd/corehost/internal/modules/wsl.h"

namespace norvak::corehost::modules {

class VersionsRepublisher {
 public:
  virtual ~VersionsRepublisher() = default;
  virtual base::Error RepublishVersions(const base::Context& ctx) = 0;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual base::Error Track(const base::Context& ctx, const std::string& event,
                            const std::map<std::string, base::json::Any>& body) = 0;
};

class ShelloutExecutor {
 public:
  virtual ~ShelloutExecutor() = default;
  // Standard output; the error when the program could not run or failed.
  virtual base::Partial<std::string> ExecWithContext(const base::Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args) = 0;
};
std::shared_ptr<ShelloutExecutor> NewShelloutExecutor();

class Updater {
 public:
  virtual ~Updater() = default;
  virtual base::Error ResetAll(const base::Context& ctx, const std::string& origin) = 0;
  virtual base::Error UpdateAll(const base::Context& ctx, const std::string& origin) = 0;
};

struct UpdaterDeps {
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<Store> store;
  // <home>/.norvak: the plug-in folder and the modules folder are below it.
  std::string configFolder;
  std::shared_ptr<SettingsAccessor> settingsAccessor;
  std::shared_ptr<VersionsRepublisher> versionsRepublisher;
  std::shared_ptr<utils::ImageExtractor> imageExtractor;
  std::shared_ptr<ShelloutExecutor> shellout;
  std::shared_ptr<WSLHelper> wslHelper;
  // The module registry's host in image references.
  std::string registryHost;
};

class UpdaterImpl : public Updater {
 public:
  explicit UpdaterImpl(UpdaterDeps deps);
  base::Error ResetAll(const base::Context& ctx, const std::string& origin) override;
  base::Error UpdateAll(const base::Context& ctx, const std::string& origin) override;

 private:
  base::Error update(const base::Context& ctx, const std::string& name, const std::string& origin);
  base::Error reset(const base::Context& ctx, const std::string& name, const std::string& origin);
  base::Error createBackup(const Module& mod, std::function<void()>* restore);
  base::Error deployCliPlugin(const base::Context& ctx, const std::string& plugin, const std::string& work,
                              const std::string& image);
  base::Error removeIfExists(const std::string& path);
  void trackResult(const base::Context& ctx, const std::string& action, const std::string& module,
                   const std::string& version, const std::string& origin, std::chrono::steady_clock::time_point start,
                   const base::Error& err);

  UpdaterDeps deps;
  std::string modulesFolder;
  std::string cliPluginsFolder;
  WSLPlugins wslPlugins;
  // Updates and resets share each module's work folder and backup: one at a time.
  std::mutex running;
};

std::shared_ptr<Updater> NewUpdater(UpdaterDeps deps);

}  // namespace norvak::corehost::modules
