// The tool catalog's MCP gateway, which the catalog extension serves on a TCP port of the host
// for containers to reach: one MCP session per connection, one JSON-RPC message a line, with a
// catalog of tools whose calls answer the tool's name and the arguments they were given.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "askmate/mcp/mcp.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/socket_listener.h"

namespace norvak::standins::mcpgateway {

struct Call {
  std::string Tool;
  std::string Arguments;  // the call's arguments as JSON
};

class Gateway {
 public:
  // Listens on hostPort ("0.0.0.0:8811"); a port another program holds is waited for until the
  // deadline, so two test runs on one machine take turns.
  static base::Result<std::unique_ptr<Gateway>> Start(const std::string& hostPort, std::vector<askmate::mcp::Tool> catalog,
                                                      std::chrono::seconds wait = std::chrono::seconds(0));
  // Stops accepting, ends every session and joins them.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::vector<Call> Calls() const;
  int Sessions() const;

 private:
  Gateway() = default;
  void acceptLoop();

  std::vector<askmate::mcp::Tool> catalog_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::thread> sessions_;
  std::vector<std::shared_ptr<netconn::FdConn>> conns_;
  int accepted_ = 0;
  std::thread acceptor_;
};

}  // namespace norvak::standins::mcpgateway
