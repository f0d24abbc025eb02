#include "common/cmd/corehost/internal/handlers/locks/locks.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/backend/locks/locks.h"

namespace norvak::corehost::handlers::locks {
std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::POST, "/locks/lock-directory",
       WithBody<backend::locks::DirectoryLock>([this](ipc::Session& s, const backend::locks::DirectoryLock& lock) {
         return LockDirectory(s.RequestContext(), lock.ContainerId, lock.Path);
       }),
       {AllowHost}},
      {Method::POST, "/locks/unlock-directories",
       WithBody<std::string>([this](ipc::Session& s, const std::string& containerId) {
         return UnlockDirectories(s.RequestContext(), containerId);
       }),
       {AllowHost}},
  };
}

base::Error Handler::LockDirectory(const base::Context& ctx, const std::string& containerId, const std::string& path) {
  return containersLocks->Lock(ctx, containerId, path);
}

base::Error Handler::UnlockDirectories(const base::Context& ctx, const std::string& containerId) {
  return containersLocks->Unlock(ctx, containerId);
}

}  // namespace norvak::corehost::handlers::locks
