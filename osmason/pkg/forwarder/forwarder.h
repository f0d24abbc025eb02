// The port-forwarding agent: listens on each record's outer address (TCP, UDP or a Unix
// socket) and carries every connection or datagram that arrives there to the record's
// inner address through a dialer its owner supplies. Forwards live in memory only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/logger/writer.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::osmason::forwarder {

using PortForward = backend::ports::PortForward;
using Destination = ::norvak::socketforward::libproxy::Destination;

// Opens a connection to the destination; for a UDP destination each Write sends one
// datagram and each Read returns one.
using RemoteDialer = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const Destination&)>;
// Makes the listening Unix socket of a "unix" forward.
using UnixListen = std::function<base::Result<std::unique_ptr<netconn::Listener>>(std::string_view path)>;

// A forward that could not be created; its text is the cause's.
class ExposeError : public base::ErrorImpl {
 public:
  explicit ExposeError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

// How long a UDP conversation lives without traffic.
inline constexpr base::Duration kConnTrackTimeout = std::chrono::seconds(90);
// The largest UDP payload over IPv4.
inline constexpr size_t kUDPBufSize = 65507;

struct Forward {
  std::function<base::Error(const base::Context&)> Run;
  PortForward Port;  // the outer port filled in when the system chose it
  Destination dest;
};

// Listens on the record's outer address; the run function serves it until its context ends.
base::Result<std::shared_ptr<Forward>> NewForward(RemoteDialer dialer, const PortForward& pf,
                                                  const UnixListen& listen_unix = {});

// The client of a UDP conversation, as one key: IPv4 addresses fill the low 32 bits.
struct connTrackKey {
  uint64_t IPHigh = 0;
  uint64_t IPLow = 0;
  uint16_t Port = 0;
  auto operator<=>(const connTrackKey&) const = default;
};
connTrackKey newConnTrackKey(const std::vector<uint8_t>& ip, uint16_t port);

// True when the error's text ends with "use of closed network connection".
bool isClosedError(const base::Error& err);

class Forwarder {
 public:
  // `listen_unix` defaults to the VM's Unix socket listener.
  explicit Forwarder(RemoteDialer dialer, UnixListen listen_unix = {});
  // Stops every forward and waits for them.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  base::Error Expose(const base::Context& ctx, const PortForward& pf);
  base::Error ExposeVolatile(const base::Context&, const PortForward&) { return {}; }
  base::Error FlushVolatile(const base::Context&) { return {}; }
  base::Error Unexpose(const base::Context& ctx, const PortForward& pf);
  base::Result<std::vector<PortForward>> ListExposed(const base::Context& ctx);
  base::Error DumpState(const base::Context&, logger::Writer&) { return {}; }

 private:
  RemoteDialer dialer_;
  UnixListen listen_unix_;
  std::mutex forwardsM_;
  std::map<std::string, std::shared_ptr<Forward>> forwards_;
  std::map<std::string, base::CancelFunc> cancels_;
  base::TaskGroup runs_;
};

}  // namespace norvak::osmason::forwarder
