// The virtual network component: it accepts the VM's Ethernet links, builds a private network for
// each, lets corehost dial into the VM's network, keeps those dials alive across a VM restart,
// publishes ports straight into the VM and captures the link's frames.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/usernet/stack.h"
#include "common/cmd/corehost/internal/usernet/switch.h"
#include "common/cmd/corehost/internal/usernet/usernet_settings.h"
#include "common/pkg/backend/ports/ports.h"
#include "platform/netconn/conn.h"
#include "platform/conn.h"

namespace norvak::socketforward {
class listener;
}  // namespace norvak::socketforward

namespace norvak::corehost::usernet {

inline constexpr int kMTU = 1500;
inline constexpr MAC kGatewayMAC = {0x5a, 0x94, 0xef, 0xe4, 0x0c, 0xdd};
// What each direction of an in-process pair dialled to the VM's link server holds (the
// forwarder hands its channels over whole): a link of small frames read one by one would
// otherwise hand every read over between two threads.
inline constexpr size_t kForwardedLinkBuffer = 512 << 10;

// The running network of one link.
struct VirtualNetwork {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<Switch> networkSwitch;
  std::function<void()> cancel;
  netutil::IPv4 vmIPv4{};

  base::Result<std::unique_ptr<netconn::Conn>> Dial(std::string_view network, std::string_view address);
  base::Result<std::unique_ptr<netconn::Conn>> DialContextTCP(const base::Context& ctx, std::string_view address);
  base::Result<std::unique_ptr<netconn::Conn>> DialUDP(std::string_view address);
  base::Result<std::unique_ptr<netconn::Listener>> Listen(std::string_view network, std::string_view address);
};

// "host:port" with an IP literal host, for the network names "tcp" and "udp".
base::Result<std::pair<IPAddr, uint16_t>> SplitIPPort(std::string_view network, std::string_view address);

class Network;

// A dial into the VM that the manager can hold back across a VM restart.
class IdleConn : public netconn::Conn {
 public:
  IdleConn(std::unique_ptr<netconn::Conn> c, Network* n, uint64_t id) : c_(std::move(c)), n_(n), id_(id) {}
  // A connection dropped without Close leaves the registry all the same.
  ~IdleConn() override { Close().IgnoreError(); }
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Result<size_t> Write(const void* buf, size_t n) override;
  base::Error Close() override;
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  netconn::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  friend class Network;
  void freeze();
  void unfreeze();
  void onCloseAllConnections();
  void waitWhileFrozen();

  std::unique_ptr<netconn::Conn> c_;
  Network* n_;
  uint64_t id_;
  std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false, frozen_ = false;
};

class Network {
 public:
  using SettingsFn = std::function<settings()>;
  struct Options {
    // How long a forwarded UDP flow lives without traffic.
    base::Duration udpIdle = std::chrono::seconds(90);
    // Outbound TCP that the host's proxy takes (StackConfig).
    std::function<bool(const IPAddr&, uint16_t)> interceptTCP;
    std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&, const IPAddr&, uint16_t)> dialTCP;
  };
  static std::unique_ptr<Network> New(SettingsFn settings, Options options);
  static std::unique_ptr<Network> New(SettingsFn settings) { return New(std::move(settings), Options{}); }
  ~Network();

  base::Error ServeTunnelry(const base::Context& ctx, netconn::Listener& l,
                            std::shared_ptr<::norvak::socketforward::VirtualListeners> vl);
  base::Error ServeQemu(const base::Context& ctx, netconn::Listener& l,
                        std::shared_ptr<::norvak::socketforward::VirtualListeners> vl);
  base::Error ServeReceiveFD(const base::Context& ctx, netconn::Listener& l,
                             std::shared_ptr<::norvak::socketforward::VirtualListeners> vl);
  // The same served from the event loop: until a VM connects nothing waits on a thread, and a
  // link is served on a worker of the pool. `finish` hears once ctx has ended (and the link
  // being served with it) and the listener is closed.
  using Finish = std::function<void(base::Error)>;
  void StartTunnelry(const base::Context& ctx, std::shared_ptr<netconn::SocketListener> l,
                     std::shared_ptr<::norvak::socketforward::VirtualListeners> vl, Finish finish);
  void StartQemu(const base::Context& ctx, std::shared_ptr<netconn::SocketListener> l,
                 std::shared_ptr<::norvak::socketforward::VirtualListeners> vl, Finish finish);
  void StartReceiveFD(const base::Context& ctx, std::shared_ptr<netconn::SocketListener> l,
                      std::shared_ptr<::norvak::socketforward::VirtualListeners> vl, Finish finish);
  // The tunnelry protocol on the socket forwarder's in-process listener (the VM's own path),
  // which takes the forwarded channels themselves: the network's event task reads their frames.
  void StartTunnelryForwarded(const base::Context& ctx, std::shared_ptr<::norvak::socketforward::listener> l,
                              std::shared_ptr<::norvak::socketforward::VirtualListeners> vl, Finish finish);
  // Serves one link on an accepted connection until it ends (the unit the listeners loop over).
  base::Error HandleLink(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, std::string protocol,
                         std::shared_ptr<::norvak::socketforward::VirtualListeners> vl);
  // The same without waiting where the network's event task can read the link (a forwarded
  // channel of a stream framing): done hears how it ended, on a worker of the event loop, or on the calling
  // thread once the link was served there.
  void StartLink(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, std::string protocol,
                 std::shared_ptr<::norvak::socketforward::VirtualListeners> vl, Finish done);

  void StopForwardingDials();
  void StartForwardingDials();
  void CloseAllConnections();
  void LeakOpenConnections();

  base::Result<std::unique_ptr<netconn::Conn>> DialContextTCP(const base::Context& ctx, std::string_view address);
  base::Result<std::unique_ptr<netconn::Conn>> DialUDP(std::string_view address);

  base::Error StartPacketCapture();
  base::Error StopPacketCapture();
  base::Result<std::string> GetCapturedPackets();

  base::Error AddRouteViaVM(const IPAddr& ip, int prefix);
  base::Error RemoveRoutesViaVM(const IPAddr& ip, int prefix);
  bool HasRouteTo(const IPAddr& ip);

  base::Error Expose(const base::Context& ctx, backend::ports::PortForward f);
  base::Error Unexpose(const base::Context& ctx, const backend::ports::PortForward& f);
  std::vector<backend::ports::PortForward> ListExposed();

  // The network of the connected VM (for tests and the debug routes).
  std::shared_ptr<VirtualNetwork> Current();

 private:
  friend class IdleConn;
  struct Port;
  Network() = default;
  base::Error Serve(const base::Context& ctx, netconn::Listener& l, std::shared_ptr<::norvak::socketforward::VirtualListeners> vl,
                    std::string protocol, std::string_view what);
  // Serves links of `links`, one at a time, each time `readyFd` (the listening descriptor under
  // it) is readable; `l` closes once ctx has ended.
  void Start(const base::Context& ctx, std::shared_ptr<netconn::Listener> links, int readyFd,
             std::shared_ptr<netconn::Listener> l, std::shared_ptr<::norvak::socketforward::VirtualListeners> vl,
             std::string protocol, const char* what, Finish finish);
  base::Result<IPAddr> vmAddrForDest(bool v6);
  base::Result<Route> viaVM(const IPAddr& ip, int prefix);

  SettingsFn settings_;
  Options options_;
  std::mutex m_;
  std::condition_variable c_;
  uint64_t nextID_ = 0;
  std::shared_ptr<VirtualNetwork> vn_;
  std::map<uint64_t, IdleConn*> idleConns_;
  std::map<std::string, std::shared_ptr<Port>> ports_;
  std::vector<std::shared_ptr<Port>> retired_;  // unexposed TCP ports whose connections still run
  bool stopForwardingDials_ = false;
};

}  // namespace norvak::corehost::usernet
