// The listener the REST API is served on: "unix:" and a pipe path, a named pipe that only the
// user's own processes may open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/conn.h"

namespace norvak::worktable::socket {

// addr is scheme ":" path, split at the first colon.
base::Result<std::unique_ptr<netconn::SocketListener>> ListenOn(std::string_view addr);
base::Result<std::unique_ptr<netconn::SocketListener>> Listen(std::string_view scheme, std::string_view path);

}  // namespace norvak::worktable::socket
