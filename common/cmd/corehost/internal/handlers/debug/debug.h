// The inner state of the two components that carry the VM's traffic, for support tools and
// developers on the host: the virtual network's open TCP connections and frame capture, the
// socket forwarder's multiplexer, and the published ports as the port routes list them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/debug/debug.h"
#include "common/pkg/ipc/server.h"

namespace norvak::backend {
class Client;
}
namespace norvak::corehost::socketforward {
class SocketForwarder;
}
namespace norvak::corehost::usernet {
class Network;
}

namespace norvak::corehost::handlers::debug {

class Handler : public ipc::Handler {
 public:
  // backendClient: the backend's own client, through which the published ports are read from
  // the port routes as any caller would read them.
  Handler(std::shared_ptr<socketforward::SocketForwarder> socketforwarder, std::shared_ptr<usernet::Network> n,
          std::shared_ptr<backend::Client> backendClient);

  std::vector<ipc::Route> Routes() override;

  base::Result<std::map<std::string, backend::debug::OpenTcpConnection>> GetTcpStats(const base::Context& ctx);
  base::Error StartPacketCapture(const base::Context& ctx);
  base::Error StopPacketCapture(const base::Context& ctx);
  // The held frames as a pcap file; reading neither stops nor empties the capture.
  base::Result<std::string> GetCapturedPackets(const base::Context& ctx);
  base::Result<std::vector<backend::debug::PortForward>> GetPortForwards(const base::Context& ctx);
  base::Result<std::string> GetSocketForwarderState(const base::Context& ctx);

 private:
  std::shared_ptr<socketforward::SocketForwarder> socketforwarder_;
  std::shared_ptr<usernet::Network> n_;
  std::shared_ptr<backend::Client> backendClient_;
};

}  // namespace norvak::corehost::handlers::debug
