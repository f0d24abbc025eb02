// Synchronised file shares: a host folder kept in step with a copy in the VM by one session,
// created, listed, found and deleted here, kept within the allowed-directory policy, and
// the mount rewriter that points container binds inside a share at the VM copy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/proxy/mounts.h"
#include "common/pkg/syncwright/client/client.h"
#include "common/pkg/syncwright/models/models.h"
#include "sync/pkg/logging/logger.h"
#include "sync/pkg/synchronization/manager.h"

namespace norvak::syncwright::filesharing {

inline constexpr std::string_view kRoleLabel = "com.norvak.desktop.syncwright.role";
inline constexpr std::string_view kEngineLabel = "com.norvak.desktop.syncwright.engine";
inline constexpr std::string_view kSyncignoreLabel = "com.norvak.syncwright.features.syncignore";
inline constexpr std::string_view kIdentifierLabel = "com.norvak.desktop.syncwright.file-share.id";
inline constexpr std::string_view kSourceKindFileShare = "syncwrightFileShare";

// One container as the share checks see it: every mount source it has.
struct Container {
  std::string id;
  std::string name;
  std::string state;
  std::vector<std::string> mountSources;
};
using ContainerLister = std::function<base::Result<std::vector<Container>>(const base::Context& ctx)>;

struct Places {
  std::string home;               // the user's home folder
  std::string vmDirectory;        // the VM's data folder on the host
  std::string sharesFolder = std::string(client::kShareRootPrefix);  // where the VM shows shares
};

struct Listing {
  uint64_t stateIndex = 0;
  std::vector<models::Session> shares;
};

class Coordinator {
 public:
  static base::Result<std::unique_ptr<Coordinator>> NewCoordinator(
      sync::logging::Logger logger, std::optional<std::vector<std::string>> allowedDirectories,
      sync::synchronization::Manager* synchronization, ContainerLister containers, client::DialFunc dial,
      Places places);

  base::Result<std::string> Create(const base::Context& ctx, const std::string& hostPath,
                                   const std::map<std::string, std::string>& labels);
  // ctx ends only the wait after a recent find (the share is then kept); the teardown itself
  // runs on a background context, so a delete that has begun removing is never left half done.
  base::Error Delete(const base::Context& ctx, const std::string& fileShareID, bool skipUtilizationCheck);
  base::Error DeleteAndResetFileShares(const base::Context& ctx);
  base::Result<Listing> List(const base::Context& ctx, uint64_t previousStateIndex);
  // Calls fn (on a worker of the event loop) once List with previousStateIndex answers at once.
  sync::state::Tracker::ChangeWatch WhenChanged(uint64_t previousStateIndex, std::function<void(base::Error)> fn);
  std::string Find(const base::Context& ctx, const std::string& source);
  base::Result<bool> fileShareInUse(const std::string& fileShareID);

 private:
  Coordinator() = default;
  base::Result<std::vector<sync::synchronization::State>> listShares(const base::Context& ctx,
                                                                     const std::string& selector);

  sync::logging::Logger logger_;
  std::optional<std::vector<std::string>> allowedDirectories_;
  sync::synchronization::Manager* synchronization_ = nullptr;
  std::unique_ptr<client::Client> conduit_;
  ContainerLister containers_;
  Places places_;
  std::string hostSyncwrightDataDirectory_;
  std::mutex fileShareLock_;
  std::chrono::steady_clock::time_point lastFindResponseTime_{};
};

// Binds whose source lies inside a share that has completed a cycle go to the VM copy;
// binds that ask for consistent behaviour keep going to the host.
class MountRewriter final : public proxy::MountRewriter {
 public:
  std::function<std::string(const std::string& hostPath)> FileShareFind;
  std::function<void()> RewritePerformed;
  base::Result<proxy::RewriteMountResult> RewriteMount(const base::Context& ctx, const proxy::Mount& m) override;
};

}  // namespace norvak::syncwright::filesharing
