#include "common/pkg/ipc/access.h"

#include <utility>

namespace norvak::ipc {
namespace {

// The folder part of an address, for both pipe ("\\.\pipe\x") and socket ("/a/b") forms; "."
// when there is none, as a relative name has.
std::string_view directoryPart(std::string_view addr) {
  auto pos = addr.find_last_of("\\/");
  if (pos == std::string_view::npos) return ".";
  return addr.substr(0, pos + 1);
}

}  // namespace

bool IsHostPeer(std::string_view peer, std::string_view host_address) {
  if (peer.empty() || peer == "@") return true;
  return directoryPart(peer) == directoryPart(host_address);
}

HandlerFunc AllowHost(HandlerFunc next, std::string host_address) {
  return [next = std::move(next), host_address = std::move(host_address)](Session& s) -> base::Error {
    auto& c = s.Context();
    if (!IsHostPeer(c.RemoteAddr(), host_address)) {
      return s.Forbiddenf("route not allowed from VM: %s %s", c.Method(), c.RequestURI());
    }
    return next(s);
  };
}

}  // namespace norvak::ipc
