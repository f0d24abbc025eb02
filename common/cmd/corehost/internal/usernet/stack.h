// The gateway stack of one VM link: a network interface of the shared user-space TCP/IP core that
// accepts packets for every destination and answers as that destination. Connections and flows the
// VM opens end here and leave through host sockets; corehost's dials into the VM start here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/usernet/packet.h"
#include "platform/netconn/conn.h"
#include "common/pkg/netutil/address.h"

struct netif;
struct pbuf;

namespace norvak::socketforward {
class VirtualListeners;
namespace libproxy {
class MultiplexedConn;
}
}

namespace norvak::corehost::usernet {

// The VM side of the switch, seen from the gateway: takes one complete Ethernet frame to the VM.
class NetworkSwitch {
 public:
  virtual ~NetworkSwitch() = default;
  virtual void DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) = 0;
  // The VM's MAC as last learned, if any.
  virtual std::optional<MAC> VMLinkAddress() const = 0;
};

// The gateway side of the switch: takes one complete Ethernet frame from the VM.
class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;
  virtual void DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) = 0;
  virtual std::string IP() const = 0;
  virtual MAC LinkAddress() const = 0;
  // The frames delivered so far form one batch: work held back for the batch is done now.
  virtual void Flush() {}
  // The frames the batch caused are out: work that none of them waited for is done now.
  virtual void AfterBatch() {}
};

// An IP address of either family: 4 or 16 bytes.
struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};
  static IPAddr V4(const netutil::IPv4& a);
  static IPAddr V6(const IP6& a);
  // Text of either family; IPv4-mapped IPv6 becomes IPv4.
  static std::optional<IPAddr> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};
std::string HostPort(const IPAddr& ip, uint16_t port);

struct Route {
  IPAddr dst;
  int prefix = 0;
  std::optional<IPAddr> via;  // none: on the link
  bool operator==(const Route&) const = default;
  bool Contains(const IPAddr& a) const;
};

struct StackConfig {
  MAC mac;
  int mtu = 1500;
  netutil::IPv4 gateway{};
  std::vector<netutil::IPv4> virtualIPs;  // further IPv4 addresses answered to ARP
  std::vector<Route> routes;
  // Destinations dialled on the host instead (the host's internal addresses to loopback).
  std::map<std::string, std::string> translate;
  // TCP to these addresses is first offered to the in-process listener named by the port.
  std::vector<IPAddr> tcpGateways;
  std::shared_ptr<::norvak::socketforward::VirtualListeners> virtualListeners;
  base::Duration udpIdle = std::chrono::seconds(90);
  // Outbound TCP that the host's proxy takes instead of a plain dial (the proxy's own address
  // and the transparently intercepted ports): `interceptTCP` picks it, `dialTCP` serves it.
  std::function<bool(const IPAddr&, uint16_t)> interceptTCP;
  std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&, const IPAddr&, uint16_t)> dialTCP;
};

class Stack : public VirtualDevice {
 public:
  static base::Result<std::unique_ptr<Stack>> New(StackConfig cfg, NetworkSwitch* sw);
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Ends every connection and flow of the link and removes the interface.
  void Close();
  // The VM's link where it is a channel of the forwarder's link, until Close: a dialled
  // connection's reader that waits for the VM's bytes reads the forwarder's link itself
  // meanwhile, so that its answer needs no hand-over from the link's reader.
  void ReadsThrough(std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link);

  // VirtualDevice: frames from the VM.
  void DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) override;
  std::string IP() const override;
  MAC LinkAddress() const override { return cfg_.mac; }
  void Flush() override;
  void AfterBatch() override;

  void AddRoute(const Route& r);
  void RemoveRoutes(const Route& r);
  bool HasRouteTo(const IPAddr& a) const;
  std::vector<Route> Routes() const;

  // Dials into the VM's network. The connections are ordinary descriptors bridged to the stack.
  base::Result<std::unique_ptr<netconn::FdConn>> DialTCP(const base::Context& ctx, const IPAddr& ip, uint16_t port);
  base::Result<std::unique_ptr<netconn::FdConn>> DialUDP(const IPAddr& ip, uint16_t port);
  base::Result<std::unique_ptr<netconn::Listener>> ListenTCP(const IPAddr& ip, uint16_t port);

  // A UDP service of the gateway on `port` (IPv4): `fn` gets each datagram with its sender and may
  // answer through `send` (destination address, port, bytes). Runs under the stack's lock.
  using UDPSend = std::function<bool(const netutil::IPv4&, uint16_t, std::span<const uint8_t>)>;
  using UDPHandler = std::function<void(std::span<const uint8_t>, const netutil::IPv4&, uint16_t, const UDPSend&)>;
  base::Error ServeUDP(uint16_t port, UDPHandler fn);

  // Numbers for tests and the debug route.
  size_t UDPFlows() const;
  size_t TimeWaitConnections() const;
  // The connections in TIME_WAIT a link keeps, newest first, each time it trims them (once per
  // as many new connections): between trims it holds up to as many more, and those then closing.
  static constexpr size_t kTimeWaitKept = 256;

  struct Impl;

 private:
  Stack() = default;
  StackConfig cfg_;
  std::unique_ptr<Impl> impl_;
};

// The open forwarded TCP connections of the process, keyed by "dst <- src".
struct OpenTCPConnection {
  base::Time OpenAt;
  std::string OpenFor;
  IPAddr SrcIP;
  uint16_t SrcPort = 0;
  IPAddr DstIP;
  uint16_t DstPort = 0;
  std::string String() const;
};
std::map<std::string, OpenTCPConnection> Stats();

}  // namespace norvak::corehost::usernet
