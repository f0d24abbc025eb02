// Follows the backend's "/proxy-control" event stream and applies each published lock state
// to the proxy's lock, so that every proxy (in this process or another) is locked and
// unlocked together.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/describe.h"
#include "base/channel_watch.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/proxy/lock/lock.h"
#include "platform/conn.h"

namespace norvak::proxy::proxycontrol {

// The published lock state: the content of the stream's events.
struct State {
  bool Locked = false;
  std::string String() const { return Locked ? "locked" : "unlocked"; }
};
BOOST_DESCRIBE_STRUCT(State, (), (Locked))

// The running control server: its IPC server and its command follower, both on the event loop
// and both ended when it is destroyed (after the context given to
// StartControlServer has ended).
class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  friend std::unique_ptr<ControlServer> StartControlServer(const base::Context&, std::shared_ptr<lock::Handler>,
                                                           std::unique_ptr<netconn::SocketListener>,
                                                           std::shared_ptr<backend::Client>);
  std::unique_ptr<ipc::Server> server_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Channel<bool> served_{1};  // the IPC server has shut down
  base::ChannelWatch follow_;
};

// Serves the IPC server "proxyControl" on `listener` and follows the lock commands through
// `client` until ctx ends. It cannot fail.
std::unique_ptr<ControlServer> StartControlServer(const base::Context& ctx, std::shared_ptr<lock::Handler> lock,
                                                  std::unique_ptr<netconn::SocketListener> listener,
                                                  std::shared_ptr<backend::Client> client);

}  // namespace norvak::proxy::proxycontrol
