// The file-synchronisation daemon inside corehost: for as long as a run lasts it owns the
// engine's daemon lock, the session manager, the file-share coordinator and the publisher of
// the shares; the backend's routes and the engine API proxy reach the shares through it.
// It runs only with the WSL 2 engine off, and a change of the allowed folders restarts it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/factory.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/syncwright/syncwright_settings.h"
#include "common/pkg/backend/syncwright/syncwright.h"
#include "common/pkg/ipc/sse.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/syncwright/filesharing/filesharing.h"

namespace norvak::sync::synchronization {
class Manager;
}

namespace norvak::corehost::syncwright {

// The desktop error "daemon not running".
extern const base::Error ErrDaemonNotRunning;

using FileShare = backend::syncwright::FileShare;

// How a run reaches the engine and the VM; the assembly gives the product's, tests their own.
struct Reach {
  norvak::syncwright::client::DialFunc dial;
  norvak::syncwright::filesharing::ContainerLister containers;
  // Follows the engine's container lifecycle events from the event loop: onStart once the
  // engine answers, onEvent for each event, then onEnd once, when the subscription fails (its
  // error) or the context ends. Releasing what it answers stops the follow; no callback runs
  // once that has returned.
  std::function<std::shared_ptr<void>(const base::Context& ctx, std::function<void()> onStart,
                                      std::function<void()> onEvent, std::function<void(base::Error)> onEnd)>
      events;
  norvak::syncwright::filesharing::Places places;
};

class SyncwrightDaemon {
 public:
  virtual ~SyncwrightDaemon() = default;
  virtual base::Error DeleteAndResetFileShares(const base::Context& ctx) = 0;
};

class Daemon final : public SyncwrightDaemon {
 public:
  Daemon(std::shared_ptr<component::Settings<syncwrightSettings>> settings, Reach reach);
  ~Daemon() override;

  // Follows the settings from the event loop and runs the daemon while they allow it, holding
  // no thread while it waits: until ctx ends (finish then hears no error) or a run fails (its
  // error). finish is called once, on a worker.
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);
  // Start, waiting for its end.
  base::Error Run(const base::Context& ctx);
  bool Running();
  base::Result<std::string> CreateFileShare(const base::Context& ctx, const std::string& hostPath,
                                            const std::map<std::string, std::string>& labels);
  base::Result<std::pair<uint64_t, std::vector<FileShare>>> ListFileShares(const base::Context& ctx,
                                                                          uint64_t previousStateIndex);
  base::Error StreamFileShares(ipc::Session& s);
  std::string FindFileShare(const base::Context& ctx, const std::string& source);
  base::Error DeleteFileShare(const base::Context& ctx, const std::string& fileShareID);
  base::Error DeleteAndResetFileShares(const base::Context& ctx) override;

 private:
  struct Active;
  struct Failures;
  base::Result<std::unique_ptr<Active>> startRun(const base::Context& ctx,
                                                 const std::optional<std::vector<std::string>>& allowed);
  // The settings watch's callback.
  base::ChannelWatch::Next onSettings(const base::Context& ctx);
  // The shares that carry their identifier, each with the containers that mount inside it.
  std::vector<FileShare> addUtilization(const std::vector<FileShare>& shares,
                                        const std::vector<norvak::syncwright::filesharing::Container>& containers) const;

  // The run and the settings it follows (stateM_ is held while a callback of the settings
  // watch runs, a run's start and stop included).
  std::mutex stateM_;
  std::unique_ptr<Active> active_;
  std::function<void(base::Error)> finish_;
  bool finished_ = true;
  bool started_ = false;
  syncwrightSettings current_;
  std::optional<std::vector<std::string>> allowed_;
  std::shared_ptr<base::Channel<syncwrightSettings>> notify_;
  base::ChannelWatch settingsWatch_;
  std::shared_ptr<Failures> failures_;
  logger::ComponentLogger logger_;
  std::mutex sharedResourcesLock_;
  std::shared_ptr<norvak::syncwright::filesharing::Coordinator> fileSharing_;
  std::shared_ptr<ipc::Events> fileShareStates_;
  std::shared_ptr<component::Settings<syncwrightSettings>> settings_;
  Reach reach_;
};

// Sets the engine's data directory for the whole process (below the home's ".norvak") and the
// engine's side; the product's reach dials the VM's conduit through the host pipe that
// corehost forwards to it.
std::shared_ptr<Daemon> NewDaemon(const std::shared_ptr<component::Factory>& factory, const std::string& conduitPipe);

}  // namespace norvak::corehost::syncwright
