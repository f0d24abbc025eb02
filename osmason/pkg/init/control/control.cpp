/*
 * Builds and serves an IPC server with one added route, POST /shutdown. Its handler calls the
 * lifecycle server first, then stop, and answers after stop has returned; Run builds the server
 * and serves it on the given listener.
 */
#include "osmason/pkg/init/control/control.h"

#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::control {

base::Result<std::unique_ptr<ipc::Server>> NewServer(std::function<void()> stop,
                                                     const std::string& lifecycle_socket) {
  auto server = ipc::NewServer("control", "init");
  // stop and the socket path are captured by value because the handler lives on after NewServer
  // returns.
  server->POST("/shutdown", [stop, lifecycle_socket](ipc::Session& s) -> base::Error {
    auto log = logger::Component("control");
    log.Info("gracefully shut down norvakd");
    // Inside the VM the lifecycle server is a Unix socket, never a named pipe.
    auto client = ipc::NewClient("vm service", lifecycle_socket, "lifecycle-server", {ipc::WithPingDisabled()})
                      ->WithDial([](const base::Context& c, const std::string& addr) { return platform::DialUnix(c, addr); })
                      ->IgnoringClose();
    // A failure here is logged and nothing more, so init still stops when the lifecycle server is
    // down.
    if (auto err = client->POSTWithContext(base::Context::Background(), "/norvak/shutdown", nullptr)) {
      log.Warnf("init failed to shutdown norvakd: %v", err);
    }
    log.Info("gracefully shut down the init");
    stop();
    return s.String("shutdown complete");
  });
  return server;
}

base::Error Run(const base::Context& ctx, netconn::SocketListener& listener, std::function<void()> stop,
                const std::string& lifecycle_socket) {
  auto server = NewServer(stop, lifecycle_socket);
  if (!server.ok()) return server.error();
  return (*server)->Run(ctx, listener);
}

}  // namespace norvak::osmason::init::control
