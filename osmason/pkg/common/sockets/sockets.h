// Unix listening sockets of the programs in WSL distributions, handed to a chosen owner, group
// and mode. A socket is never reachable with other permissions than those: it comes into being
// with none, and the options are applied before anyone is told of it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/netconn/conn.h"

namespace norvak::osmason::common::sockets {

// Applied to the path of a freshly made socket.
using SocketOption = std::function<base::Error(const std::string& path)>;

SocketOption WithChown(uid_t uid, gid_t gid);
SocketOption WithChmod(mode_t mode);

// Replaces whatever file is at path (a folder there fails), listens there and applies the
// options in order; the first failing option closes the listener and is returned.
base::Result<std::unique_ptr<netconn::Listener>> NewUnixSocketWithOpts(std::string_view path,
                                                                       const std::vector<SocketOption>& opts);
// Owned by root and gid, mode 0660.
base::Result<std::unique_ptr<netconn::Listener>> NewUnixSocket(std::string_view path, gid_t gid);

}  // namespace norvak::osmason::common::sockets
