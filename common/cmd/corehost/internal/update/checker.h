// The update checker: the one update state of the running product, refreshed on a timer, on
// settings and flag changes, on sign-in and on request; the download, preparation and start of
// a found update; every change handed to one publisher.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/json_any.h"
#include "base/task.h"
#include "base/channel_watch.h"
#include "base/periodic.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/cmd/corehost/internal/update/appcast.h"
#include "common/cmd/corehost/internal/update/download.h"
#include "common/cmd/corehost/internal/update/update_settings.h"
#include "common/pkg/backend/modules/modules.h"

namespace norvak::corehost::update {

extern const base::Error ErrNoUpdate;
extern const base::Error ErrCannotApply;
extern const base::Error ErrNotDownloaded;
extern const base::Error ErrAdminDisabled;
extern const base::Error ErrNotSupported;

class ModuleClient {
 public:
  virtual ~ModuleClient() = default;
  virtual base::Result<std::vector<backend::modules::Module>> ListModuleUpdates(const base::Context& ctx) = 0;
  virtual base::Error ApplyModuleUpdates(const base::Context& ctx) = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
};

struct CheckerDeps {
  std::function<updateSettings()> settings;
  // The settings view's queue: the current record first, then each change.
  std::shared_ptr<base::Channel<updateSettings>> settingsChanges;
  std::function<base::Error(int64_t)> setUpdateInstallTime;
  std::function<base::Result<Versions>()> versions;
  std::shared_ptr<features::Broadcaster> broadcaster;
  std::shared_ptr<AppcastGetter> appcast;
  std::shared_ptr<Parser> parser;
  std::shared_ptr<Downloader> downloader;
  std::shared_ptr<ModuleClient> modules;
  std::function<void(const std::string& event, const base::json::Any& fields)> track;
  std::function<void(const base::Error& err, const std::string& state)> report;
  std::function<bool()> isLocalBuild;
  bool developerMode = false;
  bool unattended = false;
  // Background checks hold the lock through their appcast request: bounded.
  base::Duration backgroundTimeout = std::chrono::seconds(120);
  // Tests only: called with each state about to be published, before its turn is taken.
  std::function<void(const State&)> beforePublish;
};

class Checker {
 public:
  explicit Checker(CheckerDeps deps);
  ~Checker();

  base::Error Initialize(const base::Context& ctx);
  State Check(const base::Context& ctx);
  State CheckAppcastFetch(const base::Context& ctx);
  State GetState();
  State Reset();
  void RegisterPublisher(std::function<void(const State&)> publisher);
  void OverrideAppcastURL(const std::string& url);
  void UpdateLoginInfo();
  base::Result<std::string> GetHighlights(const base::Context& ctx, const std::string& version);
  base::Error DownloadAndPrepareInstall();
  base::Error Apply(const base::Context& ctx);
  // Stops every task of the checker (the installer it started keeps running).
  void Stop();

 private:
  State check(const base::Context& ctx, bool manual, bool dryRun);
  void triggerBackgroundUpdate(const base::Context& parent);
  base::Error automaticUpdate();
  base::Error initDownload();
  void downloadAndPrepareInstall();
  void prepareInstall(const std::string& path);
  base::Error doApply(const base::Context& ctx);
  base::Error launchInstaller();
  void statusOverrideLocked(const updateSettings& s);
  // A change is numbered under the state's lock and published after it is released, in that
  // order: one published after a later one is dropped.
  struct Publication {
    uint64_t sequence = 0;
    State state;
    std::function<void(const State&)> publisher;
  };
  Publication changedLocked();
  void publish(const Publication& p);
  void setStatus(std::function<void(State&)> edit);
  void onSettingsChange(const updateSettings& next);
  void enable();
  void disable();

  CheckerDeps deps;
  std::shared_mutex m;
  std::string appcastURLOverride;
  base::Duration checkPeriod = std::chrono::hours(6);
  bool enabled = false;
  std::function<void(const State&)> publisher = [](const State&) {};
  uint64_t changes = 0;
  std::mutex publishing;
  uint64_t published = 0;
  Versions current;
  State state;
  std::string targetChecksum;
  base::TaskGroup tasks;
  std::unique_ptr<base::Periodic> periodic;
  // The followers of the settings and the flags, and what they need: the last settings seen
  // (their callback's alone), a context that ends with the checker's tasks or Initialize's.
  base::Context watchCtx;
  base::AfterFuncRegistration watchStop;
  updateSettings lastSettings;
  std::shared_ptr<base::Channel<features::FeatureChangeEvent>> featureChanges;
  base::ChannelWatch settingsWatch;
  base::ChannelWatch featuresWatch;
};

}  // namespace norvak::corehost::update
