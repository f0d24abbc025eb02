#include "common/cmd/corehost/internal/config/fileshares.h"

#include "common/cmd/corehost/internal/services/services.h"
#include "common/cmd/corehost/internal/syncwright/daemon.h"
#include "common/pkg/syncwright/filesharing/filesharing.h"

namespace norvak::corehost::config {

FileSharesParts NewFileShares(const std::shared_ptr<component::Factory>& factory) {
  FileSharesParts parts;
  auto daemon = syncwright::NewDaemon(factory, services::HostPipe("norvakSyncwrightConduit"));
  parts.daemon = daemon;
  auto rewriter = std::make_shared<::norvak::syncwright::filesharing::MountRewriter>();
  rewriter->FileShareFind = [daemon](const std::string& path) {
    return daemon->FindFileShare(base::Context::Background(), path);
  };
  parts.rewriter = rewriter;
  parts.deleteAndReset = [daemon](const base::Context& ctx) { return daemon->DeleteAndResetFileShares(ctx); };
  parts.task = [daemon](const base::Context&) -> ::norvak::services::InitResult {
    return {{}, {}, [daemon](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
              daemon->Start(ctx, std::move(finish));
            }};
  };
  return parts;
}

}  // namespace norvak::corehost::config
