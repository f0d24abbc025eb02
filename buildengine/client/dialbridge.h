// gRPC dials its targets itself; a connection that a dialer of the caller's or a connection
// helper opens is handed to it through a private abstract Unix socket: each connection gRPC makes to it
// is dialled anew and relayed both ways, so the channel connects lazily and reconnects as it
// would to a plain address.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/loop.h"
#include "base/result.h"
#include "buildengine/client/client.h"
#include "platform/conn.h"

namespace norvak::buildengine::client {

class dialBridge {
 public:
  // Serves target through dialer; the result's Target is what gRPC dials.
  static base::Result<std::unique_ptr<dialBridge>> Start(ContextDialer dialer, std::string target);
  ~dialBridge();
  dialBridge(const dialBridge&) = delete;
  dialBridge& operator=(const dialBridge&) = delete;

  std::string Target() const { return "unix-abstract:" + socket_.substr(1); }
  // Stops accepting and ends every relayed connection.
  void Close();

 private:
  struct relay;
  dialBridge() = default;
  void onReadable();

  ContextDialer dialer_;
  std::string target_;
  std::string socket_;  // "@name"
  std::unique_ptr<netconn::SocketListener> listener_;
  base::LoopRegistration watch_;
  base::Context ctx_;
  base::ScopedCancel cancel_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<std::shared_ptr<relay>> relays_;
};

}  // namespace norvak::buildengine::client
