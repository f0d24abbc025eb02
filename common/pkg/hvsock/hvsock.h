// Hyper-V sockets: stream connections between the host and its VMs, addressed by a VM id
// and a service id (both GUIDs). Linux guests number services like vsock ports, which map
// into service GUIDs through a fixed template.
//
// On this machine the VM is the local VM, so a Hyper-V socket is a Unix socket per service
// in the local VM's folder: NORVAK_VM_DIR when set, else the folder "hvsock" inside the
// pipe folder (platform/pipe.h), created 0700. The socket file is named by the service
// id's text (for example 000007cf-facb-11e6-bd58-64006a7986d3 for port 1999). Every VM id
// names that one VM; listening and dialling meet on the service id alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/netconn/conn.h"
#include "platform/netconn/socket_listener.h"

namespace norvak::hvsock {

// 16 bytes in the Windows memory layout (little-endian first three groups).
struct GUID {
  std::array<uint8_t, 16> b{};
  // 36 characters, lower-case: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string String() const;
  // The vsock port when bytes 4..15 are the template's; else
  // "%s does not conform with the template".
  base::Result<uint32_t> Port() const;
  bool operator==(const GUID&) const = default;
};

// Either letter case is accepted.
base::Result<GUID> GUIDFromString(std::string_view s);
// The service GUID of a vsock port.
GUID PortGUID(uint32_t port);

extern const GUID GUIDZero;
extern const GUID GUIDWildcard;
extern const GUID GUIDBroadcast;
extern const GUID GUIDChildren;
extern const GUID GUIDLoopback;
extern const GUID GUIDParent;
extern const GUID GUIDTemplate;

struct Addr {
  GUID VMID;
  GUID ServiceID;
  std::string Network() const { return "hvsock"; }
  // "<vm id>:<service id>".
  std::string String() const;
  netconn::Addr Net() const { return {Network(), String()}; }
};

// "HvSocket has already been closed": operations on a closed connection.
extern const base::Error ErrSocketClosed;

// A Hyper-V connection. Writes go out in pieces of at most 8192 bytes; a second Close
// does nothing.
class Conn : public netconn::FdConn {
 public:
  Conn(int fd, Addr local, Addr remote);
  base::Error Close() override;
};

// The local VM's folder of Hyper-V sockets (created when missing).
base::Result<std::string> SocketDir();

base::Result<std::unique_ptr<Conn>> Dial(const Addr& addr);

// A service's listener: its connections are Conns whose local address is the service's (a Unix
// socket cannot tell the dialling partition, so the remote one is zero ids). The event loop
// watches it for waiting connections, so serving it takes no thread of its own.
class Listener : public netconn::Listener, public netconn::ReadyListener {
 public:
  Listener(std::unique_ptr<netconn::SocketListener> l, hvsock::Addr local) : l_(std::move(l)), local_(local) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override;
  std::optional<base::Result<std::unique_ptr<netconn::Conn>>> TryAccept() override;
  base::Error Close() override { return l_->Close(); }
  netconn::Addr Addr() const override { return local_.Net(); }
  int ReadyFd() const override { return l_->ReadyFd(); }

 private:
  std::unique_ptr<netconn::Conn> wrap(std::unique_ptr<netconn::FdConn> c) const;

  std::unique_ptr<netconn::SocketListener> l_;
  hvsock::Addr local_;
};

base::Result<std::unique_ptr<Listener>> Listen(const Addr& addr);

}  // namespace norvak::hvsock
