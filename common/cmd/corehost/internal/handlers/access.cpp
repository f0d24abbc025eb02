#include "common/cmd/corehost/internal/handlers/access.h"

#include <string>
#include <string_view>

#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers {
namespace {

// The folder part of a peer address, for both pipe ("\\.\pipe\x") and socket ("/a/b")
// forms; "." when there is none, as a relative name has.
std::string_view DirectoryPart(std::string_view addr) {
  auto pos = addr.find_last_of("\\/");
  if (pos == std::string_view::npos) return ".";
  return addr.substr(0, pos + 1);
}

}  // namespace

bool IsHostPeer(std::string_view peer) {
  if (peer.empty() || peer == "@") return true;
  return DirectoryPart(peer) == DirectoryPart(paths::HostServiceSockets().Backend());
}

ipc::HandlerFunc AllowHost(ipc::HandlerFunc next) {
  return [next = std::move(next)](ipc::Session& s) -> base::Error {
    auto& c = s.Context();
    if (!IsHostPeer(c.RemoteAddr())) {
      return s.Forbiddenf("route not allowed from VM: %s %s", c.Method(), c.RequestURI());
    }
    return next(s);
  };
}

ipc::HandlerFunc AllowAny(ipc::HandlerFunc next) { return next; }

}  // namespace norvak::corehost::handlers
