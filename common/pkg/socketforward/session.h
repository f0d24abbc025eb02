// One forwarding session: obtains the stream to the other end, negotiates the service
// table, runs a multiplexer on it and answers the channels that the other end opens. On
// the engine peer it also publishes each service's socket. Dials of VM paths by any
// component go through one process-wide queue that the running session serves.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/loop.h"
#include "base/task.h"
#include "common/pkg/backend/ports/ports.h"
#include "common/pkg/logger/writer.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/hostsockets.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"

namespace norvak::socketforward {

using PortForward = backend::ports::PortForward;

enum DialOpt : int { DialFailFast = 0 };

// Serves a published socket's listener while the multiplexer runs: each local client gets a
// channel to the other end's socket called name, and the two are copied until both ends
// close. The listener is closed when ctx ends, which is no failure; connections in flight
// finish copying before it returns.
base::Error ServeProxyListener(const base::Context& ctx, PeerType peer,
                               const std::shared_ptr<libproxy::Multiplexer>& mux, const std::string& name,
                               std::shared_ptr<netconn::Listener> l);
// The same for several sockets at once, one per service name, on the caller's one thread: the
// first to fail ends them all.
base::Error ServeProxyListeners(const base::Context& ctx, PeerType peer,
                                const std::shared_ptr<libproxy::Multiplexer>& mux,
                                const std::vector<std::pair<std::string, std::shared_ptr<netconn::Listener>>>& ls);

class SocketForward : public std::enable_shared_from_this<SocketForward> {
 public:
  // An absent table becomes an empty one.
  static std::shared_ptr<SocketForward> New(GlobalOpts opts);

  // The whole session; returns the context's error when it ended, else the first failure
  // (or nothing when the stream broke on the host peer).
  base::Error Run(const base::Context& ctx);
  // Opens a channel to `path` on the other end once the set-up has ended.
  base::Result<std::unique_ptr<netconn::Conn>> DialRemote(const base::Context& ctx, const std::string& path,
                                                          const std::vector<DialOpt>& opts = {});
  void LeakOpenConnections();
  void CloseAllConnections();
  base::Error DumpState(logger::Writer& w);
  // Abandons a set-up that is still running (no lock needed).
  void CancelSetup();

  base::Error Expose(const PortForward& pf);
  void Unexpose(const PortForward& pf);
  std::vector<PortForward> List();
  bool IsActive(const std::string& name);

  // Serves the process-wide queue of dials once the set-up has ended, until ctx ends or
  // StopForwardingDials; returns ctx's error then, or the set-up's.
  base::Error RunForwardingDials(const base::Context& ctx);
  // The same from the event loop, with no thread waiting for dials: done is called once, with
  // what RunForwardingDials returns.
  void StartForwardingDials(const base::Context& ctx, std::function<void(base::Error)> done);
  void StopForwardingDials();

  const GlobalOpts& opts() const { return opts_; }

 private:
  explicit SocketForward(GlobalOpts opts) : opts_(std::move(opts)) {}
  base::Result<std::shared_ptr<libproxy::Multiplexer>> getMux();
  base::Error setupMultiplexer(const base::Context& s);
  base::Result<std::shared_ptr<libproxy::Multiplexer>> setupLoop(const base::Context& s);
  base::Result<std::shared_ptr<netconn::Conn>> connect(const base::Context& s);
  ProxyPublisher publisher() const;
  void startForwardingDials(const base::Context& ctx, std::function<void(base::Error)> done);
  void startDialsWaitingForSetUp(std::vector<std::pair<base::Context, std::function<void(base::Error)>>> w);

  GlobalOpts opts_;
  std::mutex m_;
  std::condition_variable c_;
  std::shared_ptr<libproxy::Multiplexer> mux_;
  base::Error muxErr_;
  bool leakOpenConnections_ = false;
  bool closeChannels_ = false;
  bool stopForwardingDials_ = false;
  base::CancelFunc cancelForwardingDials_;
  std::vector<std::pair<base::Context, std::function<void(base::Error)>>> dialsWaitingForSetUp_;  // under m_
  std::mutex setup_m_;
  base::CancelFunc cancelSetup_;
  std::vector<PortForward> activePFs_;
  std::map<std::string, base::CancelFunc> activeProxies_;
  std::shared_ptr<base::TaskGroup> exposures_ = std::make_shared<base::TaskGroup>();
};

// Dials a VM path through whichever session serves the process-wide queue; waits while
// none does, for as long as ctx allows.
base::Result<std::unique_ptr<netconn::Conn>> DialRemote(const base::Context& ctx, const std::string& path,
                                                        const std::vector<DialOpt>& opts = {});

// Whether a session serves the process-wide queue now: a VM connected and taking dials. While
// none does, a dial waits for the next session, which may never come.
bool RemoteDialsServed();

namespace detail {
struct RemoteDialRequest;
}  // namespace detail

// A dial of a VM path waiting in the process-wide queue, owned by its caller: while it waits
// for a session (a VM that is not there yet), no thread waits with it.
class [[nodiscard]] PendingDial {
 public:
  PendingDial() = default;
  PendingDial(base::LoopRegistration done, std::shared_ptr<detail::RemoteDialRequest> req)
      : done_(std::move(done)), req_(std::move(req)) {}
  PendingDial(PendingDial&&) noexcept = default;
  PendingDial& operator=(PendingDial&& other) noexcept;
  PendingDial(const PendingDial&) = delete;
  PendingDial& operator=(const PendingDial&) = delete;
  ~PendingDial() { Reset(); }

  // Withdraws the dial: once it has returned, its callback is not running and never runs (from
  // the callback itself it cannot wait), and a connection it had obtained is closed.
  void Reset();
  explicit operator bool() const { return req_ != nullptr; }

 private:
  base::LoopRegistration done_;
  std::shared_ptr<detail::RemoteDialRequest> req_;
};

using RemoteDialDone = std::function<void(base::Result<std::unique_ptr<netconn::Conn>>)>;
// DialRemote as a registration: done is called once, on a worker of the event loop that carries
// name (a literal), with the connection or why there is none (ctx's error when it ended first).
// A done that is short and never blocks may run on the loop thread instead.
PendingDial DialRemoteLater(const char* name, const base::Context& ctx, const std::string& path,
                            const std::vector<DialOpt>& opts, RemoteDialDone done,
                            base::RunOn on = base::RunOn::kPool);

// Dials a local socket ("unix://PATH" or a pipe; a bare path is a Unix socket); unless
// fail_fast, waits for it to appear, watching its folder, for as long as ctx allows.
base::Result<std::unique_ptr<netconn::Conn>> DialLocalSocket(const base::Context& ctx, PeerType peer,
                                                             const std::string& path, bool fail_fast);

}  // namespace norvak::socketforward
