#include "common/cmd/corehost/internal/handlers/locks/locks.h"

#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/backend/locks/locks.h"

namespace norvak::corehost::handlers::locks {
namespace {

class notAvailable : public ContainersLocks {
 public:
  base::Error Lock(const base::Context&, const std::string&, const std::string&) override { return err(); }
  base::Error Unlock(const base::Context&, const std::string&) override { return err(); }

 private:
  static base::Error err() { return base::Error::New("directory locks: not available"); }
};

}  // namespace

std::shared_ptr<ContainersLocks> NotAvailableLocks() { return std::make_shared<notAvailable>(); }

std::vector<ipc::Route> Handler::Routes() {
  using ipc::Method;
  return {
      {Method::POST, "/locks/lock-directory",
       [this](ipc::Session& s) {
         backend::locks::DirectoryLock lock;
         if (base::Error err = s.Bind(lock)) return s.BadRequest(err);
         return s.Error(LockDirectory(s.RequestContext(), lock.ContainerId, lock.Path));
       },
       {AllowHost}},
      {Method::POST, "/locks/unlock-directories",
       [this](ipc::Session& s) {
         std::string containerId;
         if (base::Error err = s.Bind(containerId)) return s.BadRequest(err);
         return s.Error(UnlockDirectories(s.RequestContext(), containerId));
       },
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
