// The table of forwarded services that the host sends to the VM before the multiplexer
// starts on a new stream, and the options of one forwarding session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/describe.h"
#include "base/error.h"
#include "base/time.h"
#include "common/pkg/errordef/errordef.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::socketforward {

using libproxy::PeerType;

// The errors of this package: desktop errors of component "socketforward".
const errordef::Helper& errs();

struct HostSocket {
  std::string Guest;
  std::string Host;
  bool NoopCloseWrite = false;
  bool FailFastOnDial = false;
  bool operator==(const HostSocket&) const = default;
};
BOOST_DESCRIBE_STRUCT(HostSocket, (), (Guest, Host, NoopCloseWrite, FailFastOnDial))
NORVAK_TAGS(HostSocket, {"Guest", R"(json:"guest,omitempty")"}, {"Host", R"(json:"host,omitempty")"},
            {"NoopCloseWrite", R"(json:"noopCloseWrite,omitempty")"},
            {"FailFastOnDial", R"(json:"failFastOnDial,omitempty")"})

// Service name (compared byte for byte) to entry.
using HostSockets = std::map<std::string, HostSocket>;

// The backend API as the VM's init alone reaches it: init opens its channels from inside its
// own forwarding session, and no socket of the VM publishes the service, so the backend can
// tell init from the VM's other callers.
inline constexpr const char* kBackendInitService = "backend-init";

// The negotiation key the VM end sends first: 0xF2ED, little-endian.
inline constexpr uint32_t kNegotiationKey = 0xF2ED;
// The largest table the engine end accepts: a peer cannot make it allocate more.
inline constexpr uint32_t kMaxServicesSize = 1 << 20;

// Host half: reads the key (any value), then sends the length-prefixed indented table.
base::Error Write(const HostSockets& table, netconn::Conn& stream);
// Engine half: sends the key, then reads the table into `table`.
base::Error Read(HostSockets& table, netconn::Conn& stream);

namespace libproxy {
class Multiplexer;
}

// Opens the local socket of one service of the engine peer; the session turns each of its
// connections into a channel named after the service.
using ProxyPublisher = std::function<base::Result<std::shared_ptr<netconn::Listener>>(
    libproxy::PeerType peer, const std::string& name, const std::string& path)>;

struct GlobalOpts {
  std::shared_ptr<netconn::Listener> Listener;
  std::shared_ptr<netconn::Conn> RWC;
  std::string Addr;
  bool UseKernelCmdline = false;
  std::string WslDistro;
  libproxy::PeerType PeerType = libproxy::PeerType::Host;
  std::optional<socketforward::HostSockets> HostSockets;
  // Empty: the built-in publisher (owner-only sockets). The VM's own one lets its users in.
  ProxyPublisher PublishProxy;

  // "Addr=%s, UseKernelCmdline=%v, WslDistro=%s".
  std::string String() const;
};

// "host", "engine", or "unknown PeerType".
std::string PeerTypeText(libproxy::PeerType p);

// How long the exchange of a negotiation may take once the VM's key has crossed (or less, when
// the context's deadline is sooner). Waiting for the key is waiting for the VM's forwarder to
// start, which a loaded machine may take longer over: only the context bounds that.
inline constexpr base::Duration kNegotiationTimeout = std::chrono::seconds(10);

// Engine peer: replaces the options' table with the one received; host peer: sends it.
base::Error negotiateServices(const base::Context& ctx, netconn::Conn& stream, GlobalOpts& opts,
                              base::Duration exchangeWithin = kNegotiationTimeout);

}  // namespace norvak::socketforward
