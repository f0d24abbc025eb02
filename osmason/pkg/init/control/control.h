// init's control API for the host: POST "/shutdown" stops the engine daemon through the
// lifecycle server, then init's own ordinary services, and answers "shutdown complete"; the
// power-off follows once the services have returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/conn.h"

namespace norvak::ipc {
class Server;
}  // namespace norvak::ipc

namespace norvak::osmason::init::control {

// The lifecycle server's socket.
inline constexpr const char* kLifecycleSocket = "/run/guest-services/lifecycle-server.sock";

// Serves listener until ctx ends. stop cancels the services and waits for them; it may be
// called more than once.
base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, std::function<void()> stop,
                const std::string& lifecycle_socket = kLifecycleSocket);
// The server Run serves, for an owner that serves it from the event loop.
base::Result<std::unique_ptr<ipc::Server>> NewServer(std::function<void()> stop,
                                                     const std::string& lifecycle_socket = kLifecycleSocket);

}  // namespace norvak::osmason::init::control
