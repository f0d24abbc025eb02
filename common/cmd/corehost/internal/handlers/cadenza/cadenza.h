// The remote-engine route group: the remote-build daemon's engines, their shared ports, the
// file synchronisations with them and the user's organisations, for callers on the host only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/cmd/corehost/internal/cloud/clients.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::cloud {
class CadenzaClient;
}  // namespace norvak::corehost::cloud

namespace norvak::corehost::handlers::cadenza {

using ClientGetter = corehost::cloud::ClientGetter<corehost::cloud::CadenzaClient>;

// Changes of the engine watch a caller may be behind by; one further behind has its stream
// ended, and lists again.
inline constexpr size_t kWatchBacklog = 256;

class Handler : public ipc::Handler {
 public:
  explicit Handler(std::shared_ptr<ClientGetter> getter, size_t watchBacklog = kWatchBacklog)
      : getter_(std::move(getter)), watchBacklog_(watchBacklog) {}
  std::vector<ipc::Route> Routes() override;

 private:
  base::Error watch(ipc::Session& s);
  std::shared_ptr<ClientGetter> getter_;
  size_t watchBacklog_;
};

}  // namespace norvak::corehost::handlers::cadenza
