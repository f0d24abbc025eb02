// Many channels over one byte stream. Both ends of a link run this code; they differ only
// in their peer type. Run the receive loop on a task of its own, then Dial and Accept from
// any thread, or watch ReadyFd on the event loop and TryAccept there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/logger/writer.h"
#include "common/pkg/socketforward/libproxy/conn.h"
#include "common/pkg/socketforward/libproxy/transport.h"
#include "common/pkg/socketforward/libproxy/wire.h"

namespace norvak::socketforward::libproxy {

// What Accept returns once the multiplexer has stopped.
extern const base::Error ErrMultiplexerNotRunning;

// The read buffer size of a new channel: the credit granted to the peer.
inline constexpr uint64_t kDefaultWindow = 262144;
// The largest read buffer a channel takes: bounds the bytes a peer can make us hold.
inline constexpr uint64_t kMaxWindow = 16 << 20;
// What a datagram channel grants: its sender cannot wait, so a burst must find credit.
inline constexpr uint64_t kUDPWindow = 2 << 20;
// What a stream relayed to a socket grants once it has used half of its first window.
inline constexpr uint64_t kRelayWindow = 2 << 20;
// The most channels the peer may have opened and we not yet accepted.
inline constexpr size_t kMaxPendingAccept = 65536;

class MuxCore;

struct Accepted {
  std::unique_ptr<MultiplexedConn> conn;  // a UDPEncapsulator for a UDP destination
  Destination destination;
};

// Hands a channel the peer opened on; it must not block (it starts what serves the channel).
using ChannelServe = std::function<void(Accepted)>;

// Where RunAccepting hands the channels to serve.
enum class ServeOn {
  // A worker of the event loop's pool, woken by the loop: a serve that falls behind holds
  // nothing but its worker.
  kPool,
  // The thread that reads the link, right after the Open, with the channel's first grant
  // written without waiting (the pool's worker serves the channels whose grant the link cannot
  // take at once, and those a channel's reader read): no hand-off before the peer may send.
  // serve must then never wait nor write to the channel, or every channel waits with it.
  kReader,
};

class Multiplexer {
 public:
  // Closes the transport; channels that users still hold keep their state.
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Runs the receive loop until the link fails or is closed; closes the multiplexer when
  // ctx ends.
  void Run(const base::Context& ctx);
  // Marks the multiplexer shut down and closes the transport.
  base::Error Close();
  bool IsRunning();

  base::Result<std::unique_ptr<MultiplexedConn>> Dial(const Destination& d);
  base::Result<std::unique_ptr<MultiplexedConn>> DialContext(const base::Context& ctx, const Destination& d);
  // Waits for the next channel the peer opens; ErrMultiplexerNotRunning once stopped, even
  // with channels still waiting (they are never presented), or ctx's error when it ends first.
  base::Result<Accepted> Accept(const base::Context& ctx);
  // Accept without waiting, for a watch of ReadyFd on the event loop: nothing while no channel
  // waits, and ErrMultiplexerNotRunning once stopped, as Accept.
  std::optional<base::Result<Accepted>> TryAccept();
  // Readable while a channel waits to be accepted, and from the stop on; owned by the
  // multiplexer, so a watch of it ends before the multiplexer is dropped.
  int ReadyFd() const;

  // Ends every open channel locally, as if the peer had closed it. No frame is sent.
  void CloseChannels();
  // Makes the open channels ignore the peer's Close and Shutdown.
  void LeakOpenConnections();
  base::Error DumpState(logger::Writer& w);
  // The window a TCP channel relayed to a socket deepens to, from the grant that falls due
  // once it has used half of its first one (kRelayWindow unless set; at most kMaxWindow):
  // room granted, held only while the socket does not take what arrives.
  void SetTCPRelayWindow(uint64_t size);

  // Number of the channels in the tables and in the accept queue (diagnosis and tests).
  size_t ChannelCount();
  size_t PendingAcceptCount();

 private:
  friend base::Result<std::shared_ptr<Multiplexer>> NewMultiplexer(std::string, std::shared_ptr<Transport>,
                                                                   PeerType);
  friend base::Error RunAccepting(const base::Context&, Multiplexer&, const ChannelServe&, ServeOn);
  explicit Multiplexer(std::shared_ptr<MuxCore> core);
  std::shared_ptr<MuxCore> core_;
};

// Runs the receive loop on the caller's thread, as Run, while each channel the peer opens is
// handed to serve, one at a time and in the order opened: the caller's thread is then the only
// one the link holds. Returns once the loop has ended and serve no longer runs, with what ended
// the accepting: ErrMultiplexerNotRunning once the multiplexer stopped, or a failure to accept a
// channel, which closes the multiplexer.
base::Error RunAccepting(const base::Context& ctx, Multiplexer& m, const ChannelServe& serve,
                         ServeOn on = ServeOn::kPool);

// Does the handshake before returning; no frame is read until Run. On failure the
// transport is not closed (dropping the last reference to it does).
base::Result<std::shared_ptr<Multiplexer>> NewMultiplexer(std::string label, std::shared_ptr<Transport> transport,
                                                          PeerType this_peer);

}  // namespace norvak::socketforward::libproxy
