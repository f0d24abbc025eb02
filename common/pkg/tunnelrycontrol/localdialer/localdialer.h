// Host listeners of published ports: at the forward's outer address and port, in the
// forward's address family.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "common/pkg/backend/ports/ports.h"
#include "platform/netconn/conn.h"

namespace norvak::tunnelrycontrol::localdialer {

// A bound UDP socket; closes its descriptor when destroyed.
class UDPSocket {
 public:
  explicit UDPSocket(int fd) : fd_(fd) {}
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  int fd() const { return fd_; }
  int LocalPort() const;
  std::string LocalAddress() const;

 private:
  int fd_;
};

// An absent OutIp listens on every local address; OutPort 0 takes a port the system picks.
base::Result<std::unique_ptr<netconn::Listener>> ListenTCP(const backend::ports::PortForward& f);
base::Result<std::unique_ptr<UDPSocket>> ListenUDP(const backend::ports::PortForward& f);

// The port a listener got ("host:port" address form).
int ListenerPort(const netconn::Listener& l);

}  // namespace norvak::tunnelrycontrol::localdialer
