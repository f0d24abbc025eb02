// The one connection path of the HTTP servers (the IPC server and the engine API proxy):
// connections are accepted from the process's event loop and served on its bounded pool, and
// one that waits for its next request is parked on the loop, holding no thread. The limits a
// server grants its clients, the time a head may take and the closing of idle connections to
// make room are kept here once; the servers only read and answer requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "platform/netconn/conn.h"
#include "platform/netconn/socket_listener.h"

namespace norvak::netconn {

// What one server grants its clients.
struct ServeLimits {
  // How long a client may take to send a request's head: the first from the accept, later ones
  // from their first byte (a client may keep a connection idle in its pool, not trickle a
  // head). Zero for no limit, which suits only servers that face nothing but the user's own
  // processes.
  std::chrono::milliseconds headTimeout{0};
  // Connections served at once. At the limit the connection that has waited longest for a
  // request is closed for a new one; when none waits, accepting pauses until one ends.
  size_t maxConns = 512;
};

struct ConnServerState;
namespace detail {
struct ConnSlot;
}  // namespace detail

// One turn of a connection: what it may ask of its server while it serves.
class ConnTurn {
 public:
  // The connection's first turn, which starts at its accept (or once its first bytes came).
  bool First() const { return first_; }
  // When the connection was accepted: the first head's time counts from then.
  std::chrono::steady_clock::time_point Accepted() const;
  const ServeLimits& Limits() const;
  // A request's head has come: the connection is no longer closed to make room. False when it
  // must not be served (the server stops, or it was closed for room meanwhile).
  bool Busy();
  // The answer is out and the connection waits for a head again.
  void Idle();
  // A head has begun but is not whole: the connection parks once Serve returns (true), and
  // the loop reads the rest as it comes (ServedConn::ReadMoreOfHead), holding no worker until
  // the head is whole. Its time limit runs from its first bytes (the first head's from the
  // accept).
  void AwaitRestOfHead();
  // The server stops: no further request is read.
  bool Stopping() const;
  // The connection has become a stream that its turn copies until it ends (a tunnel): the
  // loop stops watching it, as every arrival would wake the loop for nothing. No hang-up is
  // reported after this; the turn must end the connection, not ask for its next request.
  void Unwatch();
  // The answer goes on after this turn, written from the loop (a stream that waits for what it
  // sends holds no thread): once Serve returns (false), the connection is neither parked nor
  // ended but stays open, its hang-up still reported, until the returned function is called.
  // That ends it, once, from any thread, under no lock the connection's own calls take.
  std::function<void()> Hold();

 private:
  friend struct ConnServerState;
  ConnTurn(ConnServerState* server, detail::ConnSlot* slot, bool first) : server_(server), slot_(slot), first_(first) {}
  ConnServerState* server_;
  detail::ConnSlot* slot_;
  bool first_;
};

// A connection as a server serves it; destroying it closes it. Until its first bytes come, and
// between requests, it waits on the loop, and its first head's time limit is a timer there.
class ServedConn {
 public:
  virtual ~ServedConn() = default;
  // The descriptor the loop watches while the connection waits; it stays owned by the
  // connection.
  virtual int Fd() const = 0;
  // Serves what has arrived, on a worker of the pool. True when the connection waits for its
  // next request with nothing read left unserved, or for the rest of a head begun
  // (ConnTurn::AwaitRestOfHead); false to end it.
  virtual bool Serve(ConnTurn& turn) = 0;
  // On the loop thread, for a connection parked with a head begun, once more has come: reads
  // it without waiting, short and never blocking. True when a turn is due (the head is whole,
  // too long, or the stream ended); false to stay parked.
  virtual bool ReadMoreOfHead() { return true; }
  // Ends a wait for a request at once (from any thread): the turn then ends, or the parked
  // connection wakes to find its end. The descriptor stays open: the loop forgets a closed one
  // without a word, and a parked connection would never wake.
  virtual void Interrupt() = 0;
  // Ends whatever the connection does (from any thread), a running request included; the
  // descriptor stays open here too.
  virtual void Cut() = 0;
  // The peer hung up (or the descriptor failed) while Serve runs: what a handler waits for on
  // its behalf may end. Called once per hang-up, on the loop thread: short, never blocking.
  virtual void HungUp() {}
};

// What a server says about accepting, in its own log.
struct ServeEvents {
  // Accepting failed for a reason that passes; it is tried again after `pause`.
  std::function<void(std::chrono::milliseconds pause, const base::Error& err)> acceptRetry;
  // The server is at its limit of `conns` connections: it closes the one idle longest, or
  // (when none is idle) accepting waits. At most once per ten seconds.
  std::function<void(size_t conns, bool closingIdle)> atLimit;
};

class ConnServer {
 public:
  using MakeNetConn = std::function<std::unique_ptr<ServedConn>(std::unique_ptr<Conn>)>;
  using MakeSocketConn = std::function<std::unique_ptr<ServedConn>(std::unique_ptr<FdConn>)>;

  // `name` is a literal: the workers serving connections carry it.
  ConnServer(const char* name, ServeLimits limits, ServeEvents events);
  // Shuts down, cutting what still runs.
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Accepts from the event loop until Shutdown (no error) or a failure of the listener that
  // does not pass (that failure), and closes the listener then. The connection a worker
  // accepts is served on that worker: no hand-over lies on the way of a first request. make
  // turns the socket's connection into a served connection.
  base::Error Serve(SocketListener& listener, const MakeSocketConn& make);
  // The same for a Listener, until ctx ends too (its error): a ReadyListener over a listening
  // socket is watched by the loop, any other is accepted from on the calling task.
  base::Error Serve(const base::Context& ctx, Listener& listener, const MakeNetConn& make);
  // Accepts as Serve does but returns at once, and leaves the listener open: its owner closes it
  // once the server has shut down, or reuses it for another server. `ended` hears (on a worker)
  // of a failure of the listener that does not pass, never of the server's Shutdown. A listener
  // with neither a descriptor nor a ReadyListener's is accepted from on a task of the server's
  // until Shutdown.
  using Ended = std::function<void(const base::Error&)>;
  void Accept(Listener& listener, const MakeNetConn& make, Ended ended);
  void Accept(SocketListener& listener, const MakeSocketConn& make, Ended ended);
  // Serves one connection accepted elsewhere, waiting for room at the limit; false (the
  // connection closed) once the server stops.
  bool Add(std::unique_ptr<ServedConn> conn);
  // Stops accepting, ends idle connections, waits for running requests until `ctx` ends, then
  // cuts the rest and waits for them. Returns the context's error when requests were cut.
  base::Error Shutdown(const base::Context& ctx);
  bool Stopping() const;

 private:
  // Takes a waiting connection without waiting, as the server serves it: nothing when none
  // waits, a null connection when the server refused the peer.
  using Take = std::function<std::optional<base::Result<std::unique_ptr<ServedConn>>>()>;
  // tryAccept: the listener's TryAccept, handing out what make takes.
  template <class Try, class Make>
  static Take TakeFrom(Try tryAccept, const Make& make) {
    return [tryAccept, make]() -> std::optional<base::Result<std::unique_ptr<ServedConn>>> {
      auto got = tryAccept();
      if (!got) return std::nullopt;
      if (!got->ok()) return got->error();
      return std::unique_ptr<ServedConn>(make(std::move(**got)));
    };
  }
  // Accepts from the loop while fd is readable until the server stops, a failure that does not
  // pass, or *ctx ends (when given); leaves the listener open.
  base::Error ServeReady(const base::Context* ctx, int fd, Take take);
  void AcceptReady(int fd, Take take, Ended ended);
  // Accepts from a listener without a descriptor on the calling task until ctx ends, the server
  // stops or the listener fails for good (that failure).
  base::Error AcceptLoop(const base::Context& ctx, Listener& listener, const MakeNetConn& make);
  std::shared_ptr<ConnServerState> st_;
};

}  // namespace norvak::netconn
