// The data connection of published ports: one nested multiplexer at a time between the host
// and the VM. The host opens a channel per client connection or UDP flow; the end that
// accepts a channel dials its destination and copies the traffic.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/logger/writer.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "common/pkg/tunnelrycontrol/forwarder/forwarder.h"

namespace norvak::tunnelrycontrol::multiplex {

using socketforward::libproxy::Destination;
using socketforward::libproxy::Multiplexer;
using socketforward::libproxy::PeerType;

// The window a published port's stream deepens to once it has used half of its first one,
// on both ends of the data connection. A grant crosses both multiplexers and both ends' threads
// on its way back; the window must cover the stream for as long as that takes on a busy
// machine. Room granted, not memory: only a reader that stops holds up to this much.
inline constexpr uint64_t kPortStreamWindow = 8 << 20;
// The read buffer of the socket forwarder's channel that carries the data connection: every
// port's stream crosses it, so it grants at least what one port's stream does.
inline constexpr uint64_t kDataConnectionWindow = 16 << 20;

class Forwarder {
 public:
  // `factory` makes the agent's forwards; it is given this Forwarder's Dial.
  explicit Forwarder(forwarder::Factory factory);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  forwarder::Forwarder& Agent() { return *agent_; }

  void SetMux(std::shared_ptr<Multiplexer> mux);
  // Waits until a data connection is up; none once ctx ends first.
  std::shared_ptr<Multiplexer> Mux(const base::Context& ctx = base::Context::Background());
  // Whether a data connection is up now (diagnosis).
  bool Connected();
  // Blocks while no data connection is up, until ctx ends.
  base::Result<forwarder::Channel> Dial(const base::Context& ctx, const Destination& d);
  base::Error DumpState(const base::Context& ctx, logger::Writer& w);

  // Host end: serves the data connections accepted on `l`, one at a time, until ctx ends.
  void ListenOnListener(const base::Context& ctx, netconn::Listener& l, const std::string& name);
  // VM end: dials the data connection at `path`, serves it and redials until ctx ends.
  base::Error Connect(const base::Context& ctx, const std::string& path);
  // Opens one data connection; `where` names it in the log.
  using DataDial = std::function<base::Result<std::shared_ptr<netconn::Conn>>(const base::Context&)>;
  // Connect over whatever reaches the host's end.
  base::Error ConnectWith(const base::Context& ctx, const std::string& where, const DataDial& dial);

  // Runs one nested multiplexer over one data connection; closes the connection.
  void handleDataConn(const base::Context& ctx, std::shared_ptr<netconn::Conn> conn, PeerType role);

 private:
  base::Result<std::shared_ptr<netconn::Conn>> connectOnce(const base::Context& ctx, const std::string& where,
                                                           const DataDial& dial);

  // Shared with the wake-ups of waiters whose context ends, which may run after Mux returned.
  struct slot {
    std::mutex muxM;
    std::condition_variable muxC;
    std::shared_ptr<Multiplexer> mux;
  };
  // Before the agent: the agent's end joins forwards whose flows may still be dialling
  // through the slot.
  std::shared_ptr<slot> slot_ = std::make_shared<slot>();
  std::unique_ptr<forwarder::Forwarder> agent_;
};

// Serves one channel the peer opened: dials its destination here and copies.
void handleChannel(const base::Context& ctx, std::shared_ptr<socketforward::libproxy::MultiplexedConn> channel,
                   const Destination& d);

bool errIsConnectionRefused(const base::Error& err);

}  // namespace norvak::tunnelrycontrol::multiplex
