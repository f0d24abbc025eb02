// The port handler of the system distribution: corehost publishes container ports through it.
// Listeners are opened in the distribution's own network namespace, and every connection or
// datagram is carried to its target in the engine's namespace, where the containers live.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/ipc/http_server.h"
#include "osmason/pkg/forwarder/forwarder.h"
#include "platform/conn.h"

namespace norvak::osmason::kindling {

using forwarder::PortForward;

inline constexpr const char* kPortHandlerSocket = "wsl2-bootstrap-expose-ports.sock";

// Dials in the namespace of `netnsFd` from whichever thread calls it; each dial moves only its
// own thread into that namespace and back, so no other work ever runs there.
base::Result<forwarder::RemoteDialer> newNetnsForwarder(int netnsFd);

// The HTTP API over the forwarder: "/forwards/expose", "/forwards/unexpose", "/forwards/list"
// and "/forwards/dump".
class PortHandler {
 public:
  // newPortHandler; the forwarder dials with `dialer`.
  explicit PortHandler(forwarder::RemoteDialer dialer);
  ~PortHandler();
  PortHandler(const PortHandler&) = delete;
  PortHandler& operator=(const PortHandler&) = delete;

  forwarder::Forwarder& Forwarder() { return forwarder_; }
  // Serves the listener in a task of its own until Close.
  void Start(std::unique_ptr<netconn::SocketListener> listener);
  // Closes the listener and the open connections; the forwards stay.
  void Close();

 private:
  forwarder::Forwarder forwarder_;
  base::CancelFunc cancel_;  // before ctx_, whose making sets it
  base::Context ctx_;
  ipc::HTTPServer server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Task serve_;
};

// The published ports corehost knows of, asked until they come or ctx ends.
using ExposedPortsLister = std::function<base::Result<std::vector<PortForward>>(const base::Context&)>;

struct PortHandlerOptions {
  // Where the handler's socket is made ("/run/guest-services" in the distribution).
  std::string SocketDir = "/run/guest-services";
  ExposedPortsLister ListPorts;
  base::Duration RetryDelay = std::chrono::milliseconds(300);
  // Made with the engine namespace's dialer unless a test gives its own.
  forwarder::RemoteDialer Dialer;
};

// The port handler task: listens, restores the ports corehost lists, signals portsRestored,
// and serves until ctx ends. The errors it returns end the process (a fatal line); it never
// returns before ctx ends otherwise. The handler is kept in *handler: when ctx ends its server
// closes, while its forwards run on for as long as the caller keeps it (the VM's life).
base::Error runPortHandler(const base::Context& ctx, const base::CancelFunc& portsRestored, int netnsFd,
                           PortHandlerOptions options, std::unique_ptr<PortHandler>* handler);

// The lister of the host's backend behind "backend.sock" in hostServicesDir; a socket not made
// yet is waited for, for as long as the call's context allows.
ExposedPortsLister BackendPortsLister(const std::string& hostServicesDir);

}  // namespace norvak::osmason::kindling
