// The directory-lock routes: host folders that containers use are kept from deletion for as long
// as the containers need them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::locks {

// The backend's one table of container folder locks.
class ContainersLocks {
 public:
  virtual ~ContainersLocks() = default;
  // Creates the folder when missing, protects it and counts it once more for the container.
  virtual base::Error Lock(const base::Context& ctx, const std::string& containerId, const std::string& path) = 0;
  // Releases every folder of the container; a folder stays protected while another container holds it.
  virtual base::Error Unlock(const base::Context& ctx, const std::string& containerId) = 0;
};

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<ContainersLocks> containersLocks) : containersLocks(std::move(containersLocks)) {}

  std::vector<ipc::Route> Routes() override;

  base::Error LockDirectory(const base::Context& ctx, const std::string& containerId, const std::string& path);
  base::Error UnlockDirectories(const base::Context& ctx, const std::string& containerId);

 private:
  std::shared_ptr<ContainersLocks> containersLocks;
};

}  // namespace norvak::corehost::handlers::locks
