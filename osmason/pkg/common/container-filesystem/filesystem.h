// The container file-system service on "container-filesystem.sock": a running container's
// folder as a live stream of changes, deletes inside a container, and the listing of an
// image's folders. Every container path is resolved by the kernel with the container's root as
// the root, so neither an absolute link nor ".." inside the container leads out of it.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::common::containerfs {

// "/" followed by path, cleaned; ".." never climbs above "/".
std::string containerPath(std::string_view path);

// Removes the entry at path (a container path) beneath the container root rootfd: a folder
// with everything below it, a link itself, never its target. A missing entry is no error;
// devices, pipes and sockets fail with "invalid operation".
base::Error deleteInRoot(int rootfd, const std::string& path);

// Serves the routes on listener until ctx ends. engineHost: the engine's address.
base::Error Run(const base::Context& ctx, netconn::SocketListener& listener,
                const std::string& engineHost = "unix:///var/run/norvak.sock");
// The server Run serves, for an owner that serves it from the event loop.
base::Result<std::unique_ptr<ipc::Server>> NewServer(const std::string& engineHost = "unix:///var/run/norvak.sock");

}  // namespace norvak::osmason::common::containerfs
