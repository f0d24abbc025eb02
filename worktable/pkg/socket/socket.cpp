#include "worktable/pkg/socket/socket.h"

#include "base/strings.h"
#include "platform/pipe.h"

namespace norvak::worktable::socket {

base::Result<std::unique_ptr<netconn::SocketListener>> ListenOn(std::string_view addr) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return base::Errorf("invalid address %q: no scheme", std::string(addr));
  return Listen(addr.substr(0, colon), addr.substr(colon + 1));
}

base::Result<std::unique_ptr<netconn::SocketListener>> Listen(std::string_view scheme, std::string_view path) {
  if (scheme != "unix") return base::Errorf("unsupported scheme %q", std::string(scheme));
  // The pipe's default access: the user's own processes (and the system's) only, each peer
  // checked as it connects.
  return platform::ListenPipe(path);
}

}  // namespace norvak::worktable::socket
