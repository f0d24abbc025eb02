#include "common/cmd/corehost/internal/handlers/access.h"

#include "common/pkg/ipc/access.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers {

bool IsHostPeer(std::string_view peer) { return ipc::IsHostPeer(peer, paths::HostServiceSockets().Backend()); }

ipc::HandlerFunc AllowHost(ipc::HandlerFunc next) {
  return ipc::AllowHost(std::move(next), paths::HostServiceSockets().Backend());
}

ipc::HandlerFunc AllowAny(ipc::HandlerFunc next) { return ipc::AllowAny(std::move(next)); }

}  // namespace norvak::corehost::handlers
