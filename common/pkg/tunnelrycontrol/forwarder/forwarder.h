// The port-forwarding agent: the forwards it holds by their one-line form, each running its
// listener until withdrawn, and the two ways a forward carries traffic over a dialer (a
// stream per accepted connection, a datagram channel per UDP client).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "common/pkg/backend/ports/ports.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/conn.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::tunnelrycontrol::forwarder {

using Record = backend::ports::PortForward;
using Destination = socketforward::libproxy::Destination;
using Channel = std::shared_ptr<socketforward::libproxy::MultiplexedConn>;
// Opens a channel to the destination; gives up with ctx's error once ctx ends.
using Dialer = std::function<base::Result<Channel>(const base::Context& ctx, const Destination&)>;

// How long a UDP client may stay silent, both ways, before its channel is closed.
inline constexpr base::Duration kUDPIdle = std::chrono::seconds(90);
inline constexpr size_t kUDPBufferSize = 65507;
// The datagrams a UDP client may have waiting for its channel; beyond that its datagrams are
// dropped, as a full socket buffer would.
inline constexpr size_t kUDPQueueBytes = 1 << 20;
// Datagrams that wait together in a socket go to their channel together, up to this much in
// one write (half a channel's window, so that a flow's next batch finds credit).
inline constexpr size_t kUDPBatchBytes = 128 << 10;
// The receive buffer asked of each UDP socket a flow reads from (the system may grant less).
inline constexpr int kUDPSocketBuffer = 4 << 20;

// Asks fd for kUDPSocketBuffer of receive room: both ends of a flow read in passes that may
// wait for the link, and a burst that comes meanwhile must find room rather than be dropped.
void GrowUDPReceiveBuffer(int fd);

struct Forward {
  Record record;
  Destination destination;
  Dialer dialer;
  // Runs until ctx ends (then closes its listener) or the listener fails.
  std::function<base::Error(const base::Context& ctx)> run;
};

// Serves a stream listener: every accepted connection is dialled and copied both ways.
base::Error RunStream(const base::Context& ctx, const Forward& f, std::shared_ptr<netconn::Listener> l);
// Serves a bound UDP socket: one channel per client address, idle ones closed after
// `idle`. Each client's datagrams go through a queue of its own, so a client whose channel
// cannot take more loses its own datagrams and never holds up the others.
base::Error RunUDP(const base::Context& ctx, const Forward& f, int fd, base::Duration idle = kUDPIdle);

// Sends a UDP channel's datagrams on socket fd (to `to` when given, else where fd is
// connected) until the channel ends: the datagrams that came together go in one sendmmsg,
// straight from the channel's buffer. With `drop` a datagram the socket refuses or cannot take
// at once is dropped (a port's socket shared by many clients never waits for one), else a
// refused send ends the copy. `sent` is called after each batch. The error says which side
// failed.
base::Error SendDatagrams(socketforward::libproxy::UDPEncapsulator& from, int fd, const sockaddr_storage* to,
                          socklen_t tolen, bool drop, const std::function<void()>& sent = {});

using Factory = std::function<base::Result<std::shared_ptr<Forward>>(const Dialer&, Record)>;

class Forwarder {
 public:
  Forwarder(Dialer dialer, Factory factory) : dialer_(std::move(dialer)), factory_(std::move(factory)) {}
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // An existing forward is a success; a factory failure comes back as an ExposeError.
  base::Error Expose(const base::Context& ctx, const Record& f);
  // Stops the forward and closes its listener before returning; nothing held is a success.
  base::Error Unexpose(const base::Context& ctx, const Record& f);
  base::Result<std::vector<Record>> ListExposed(const base::Context& ctx);

 private:
  struct Running {
    std::shared_ptr<Forward> forward;
    base::CancelFunc cancel;
    std::unique_ptr<base::Task> task;
  };
  Dialer dialer_;
  Factory factory_;
  std::mutex m_;
  std::map<std::string, Running> forwards_;
};

}  // namespace norvak::tunnelrycontrol::forwarder
