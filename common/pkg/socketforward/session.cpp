#include "common/pkg/socketforward/session.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <filesystem>

#include "base/channel.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/pool_group.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/url.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/hvsock/hvsock.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/accept_each.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/telemetry/trace.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/waitdial/waitdial.h"
#include "platform/pipe.h"
#include <charconv>

namespace norvak::socketforward {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("socketforward");
  return l;
}

// Passes everything through except the half-close.
class noopCloseWrite : public netconn::PassThroughConn {
 public:
  using netconn::PassThroughConn::PassThroughConn;
  base::Error CloseWrite() override { return {}; }
};

std::optional<HostSocket> findLocalService(PeerType peer, const HostSockets& table, const std::string& name,
                                           bool fail_fast) {
  if (peer == PeerType::Engine && !name.empty() && name[0] == '/') return HostSocket{name, "", false, fail_fast};
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string localPath(PeerType peer, const HostSocket& e) {
  if (peer == PeerType::Host) return e.Host;
  if (peer == PeerType::Engine) return e.Guest;
  return "";
}

std::string Prefix(PeerType peer, const std::string& name) { return PeerTypeText(peer) + ": " + name + ": "; }

void handleOneIncoming(const base::Context& g, PeerType peer, const std::shared_ptr<netconn::Conn>& ch,
                       const libproxy::Destination& dest, const HostSockets& table, SocketForward* sf,
                       ProxyStreams& streams) {
  netconn::Conn& channel = *ch;
  const std::string& n = dest.Path;
  if (peer == PeerType::Host && !table.count(n) && !(sf && sf->IsActive(n))) {
    channel.Close().IgnoreError();
    log().Warnf("%s: %s: rejecting unauthorized connection request", PeerTypeText(peer), n);
    return;
  }
  if (const size_t size = ChannelReadBuffer(n)) {
    if (auto* mc = dynamic_cast<libproxy::MultiplexedConn*>(&channel)) mc->SetReadBuffer(size).IgnoreError();
  }
  // A server in this process that reads channels itself takes this one: nothing copies it.
  if (auto handed = HandOverLocal(n, ch)) {
    if (*handed) {
      channel.Close().IgnoreError();
      if (!g.IsDone()) log().Warnf("%s: %s: cannot hand the channel over: %s", PeerTypeText(peer), n, *handed);
    }
    return;
  }
  std::unique_ptr<netconn::Conn> local;
  if (auto c = DialLocal(n); c.ok()) {
    local = std::move(*c);
  } else {
    auto entry = findLocalService(peer, table, n, dest.FailFastOnDial);
    std::string path = entry ? localPath(peer, *entry) : n;
    bool fail_fast = entry && entry->FailFastOnDial;
    bool noop = entry && entry->NoopCloseWrite;
    if (path.empty()) {
      channel.Close().IgnoreError();
      if (!g.IsDone()) {
        log().Warnf("%s: %s: service has no listener in the backend and no defined host socket", PeerTypeText(peer), n);
      }
      return;
    }
    auto [dctx, cancel] = base::WithTimeout(g, std::chrono::seconds(300));
    auto c2 = DialLocalSocket(dctx, peer, path, fail_fast);
    cancel();
    if (!c2.ok()) {
      channel.Close().IgnoreError();
      log().Warnf("%s: %s: cannot dial %s", PeerTypeText(peer), n, c2.error());
      return;
    }
    local = std::move(*c2);
    if (noop) local = std::make_unique<noopCloseWrite>(std::move(local));
  }
  streams.Start(g, ch, std::move(local));
}

// Reads the link on the caller's thread until it ends or g does, while the event loop takes the
// channels of the other end as they come.
base::Error runReverseProxy(const base::Context& g, PeerType peer, const std::shared_ptr<libproxy::Multiplexer>& mux,
                            const HostSockets& table, SocketForward* sf) {
  // Each channel is dialled on a worker of the loop: a thread started per channel made every new
  // connection wait for the start, milliseconds on a busy machine. Its stream then waits on the
  // loop between bursts, holding no worker while idle.
  ProxyStreams streams;
  base::PoolGroup channels;
  base::Error err = libproxy::RunAccepting(g, *mux, [&](libproxy::Accepted a) {
    channels.Go("incoming channel", [g, peer, conn = std::shared_ptr<netconn::Conn>(std::move(a.conn)), dest = a.destination, &table, sf, &streams] {
      handleOneIncoming(g, peer, conn, dest, table, sf, streams);
    });
  });
  base::Error result;
  if (!base::Is(err, libproxy::ErrMultiplexerNotRunning) && !g.IsDone()) result = errs().Wrap(err, "accepting from mux");
  channels.Stop();
  streams.Wait();
  return result;
}

base::Result<std::shared_ptr<netconn::Listener>> listenOneProxy(PeerType, const std::string& name,
                                                                const std::string& path) {
  log().Infof("%s: publishing on %s", name, path);
  auto dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir %s: %w", dir.string(), base::Errno(ec.value()));
  auto ln = socket::ListenUnix("unix://" + path);
  if (!ln.ok()) return base::Errorf("listening on %s: %w", path, ln.error());
  return std::shared_ptr<netconn::Listener>(std::move(*ln));
}

base::Error setupProxies(const base::Context& ctx, PeerType peer, const std::shared_ptr<libproxy::Multiplexer>& mux,
                         const HostSockets& table, const ProxyPublisher& publish) {
  std::vector<std::pair<std::string, std::shared_ptr<netconn::Listener>>> ls;
  for (const auto& [name, entry] : table) {
    const std::string path = localPath(peer, entry);
    if (path.empty()) {
      log().Infof("%shas no local socket", Prefix(peer, name));
      continue;
    }
    auto l = publish(peer, name, path);
    if (!l.ok()) {
      for (auto& [_, opened] : ls) opened->Close().IgnoreError();
      return base::Errorf("setting up proxy: %w", l.error());
    }
    ls.emplace_back(name, std::move(*l));
  }
  if (ls.empty()) return {};
  return ServeProxyListeners(ctx, peer, mux, ls);
}

}  // namespace

base::Error ServeProxyListener(const base::Context& ctx, PeerType peer,
                               const std::shared_ptr<libproxy::Multiplexer>& mux, const std::string& name,
                               std::shared_ptr<netconn::Listener> l) {
  return ServeProxyListeners(ctx, peer, mux, {{name, std::move(l)}});
}

base::Error ServeProxyListeners(const base::Context& ctx, PeerType peer,
                                const std::shared_ptr<libproxy::Multiplexer>& mux,
                                const std::vector<std::pair<std::string, std::shared_ptr<netconn::Listener>>>& ls) {
  auto [g, cancel] = base::WithCancel(ctx);
  auto closer = base::AfterFuncScoped(g, [&] {
    for (const auto& [name, l] : ls) {
      log().Debugf("%scontext cancelled, closing listener", Prefix(peer, name));
      l->Close().IgnoreError();
    }
  });
  // Each client's channel is opened on the worker that accepted it, and its stream moves the
  // client's first bytes there: a hand-off to another worker made every new connection wait for
  // a wake-up before its Open went out. Between bursts the stream waits on the loop, holding no
  // worker while idle.
  ProxyStreams clients;
  std::vector<netconn::Accepting> accepting;
  for (const auto& [name, l] : ls) {
    // False once the multiplexer has stopped: no later client could reach the other end.
    auto serve = [&, g = g, name = name](std::shared_ptr<netconn::Conn> client) {
      libproxy::Destination d;
      d.Proto = libproxy::ProtoUnix;
      d.Path = name;
      // With the proxy's context: a link that takes no more frames does not hold its stop.
      auto ch = mux->DialContext(g, d);
      if (!ch.ok()) {
        if (mux->IsRunning() && !g.IsDone()) log().Warnf("%sdialing remote endpoint: %s", Prefix(peer, name), ch.error());
        client->Close().IgnoreError();
        return mux->IsRunning();
      }
      clients.Start(g, std::move(client), std::shared_ptr<netconn::Conn>(std::move(*ch)));
      return mux->IsRunning();
    };
    accepting.push_back({l.get(), serve});
  }
  // The loop watches the listeners: a published socket that no client uses costs no thread.
  base::Error err = mux->IsRunning() ? netconn::AcceptEach(g, accepting) : base::Error();
  if (err) log().Warnf("%serror accepting local connection: %s", Prefix(peer, ls.size() == 1 ? ls[0].first : "published sockets"), err);
  closer.Stop();
  // Closed already when the proxy stopped; else accepting failed or the multiplexer stopped.
  for (const auto& [_, l] : ls) l->Close().IgnoreError();
  // Connections in flight finish copying before the proxy returns.
  clients.Wait();
  cancel();
  return err;
}

base::Result<std::unique_ptr<netconn::Conn>> DialLocalSocket(const base::Context& ctx, PeerType peer,
                                                             const std::string& path, bool fail_fast) {
  const std::string address = path.starts_with('/') ? "unix://" + path : path;
  auto dial = [&address](const base::Context& c) { return socket::DialUnixConn(c, address); };
  auto c = dial(ctx);
  if (c.ok() || fail_fast) return c;
  // The folder of the socket: for a pipe, its socket's folder.
  std::string file = path.starts_with("unix://") ? path.substr(7) : path;
  if (!file.starts_with('/')) {
    auto s = platform::PipeSocketPath(path);
    if (!s.ok()) return s.error();
    file = *s;
  }
  return waitdial::WaitAndDial(
      ctx, file, dial,
      {.name = path,
       .waiting = [&] { log().Infof("%sdoes not exist yet, waiting for it to be created", Prefix(peer, path)); },
       .connected = [&](base::Duration d) { log().Infof("%sconnected after %s", Prefix(peer, path), d); }});
}

std::shared_ptr<SocketForward> SocketForward::New(GlobalOpts opts) {
  if (!opts.HostSockets) opts.HostSockets = HostSockets{};
  return std::shared_ptr<SocketForward>(new SocketForward(std::move(opts)));
}

void SocketForward::CancelSetup() {
  base::CancelFunc f;
  {
    std::lock_guard lock(setup_m_);
    f = cancelSetup_;
  }
  if (f) f();
}

ProxyPublisher SocketForward::publisher() const {
  if (opts_.PublishProxy) return opts_.PublishProxy;
  return listenOneProxy;
}

base::Result<std::shared_ptr<netconn::Conn>> SocketForward::connect(const base::Context& parent) {
  auto [s, span] = telemetry::NamedSpan(parent, "socketforward_connect");
  struct endSpan {
    telemetry::Span& s;
    ~endSpan() { s.End(); }
  } end_span{span};
  auto u = base::ParseURL(opts_.Addr);
  const std::string& scheme = u->Scheme;
  if (scheme == "rwc") {
    if (!opts_.RWC) return errs().New("rwc scheme without a stream");
    return opts_.RWC;
  }
  if (scheme == "listener") {
    if (!opts_.Listener) return errs().New("listener scheme without a listener");
    auto c = socket::AcceptWithContext(s, *opts_.Listener);
    if (!c.ok()) return c.error();
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  if (scheme == "connect") {
    log().Infof("connecting to AF_VSOCK %s", u->String());
    std::string port_text = u->Path;
    if (auto slash = port_text.find('/'); slash != std::string::npos) port_text = port_text.substr(slash + 1);
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
      return base::Errorf("cannot parse %s as AF_VSOCK port", port_text);
    }
    // Only the VM dials: the host has no vsock dialler.
    if (opts_.PeerType != PeerType::Engine) return errs().New("no AF_VSOCK dialer on the host");
    auto c = hvsock::Dial({hvsock::GUIDParent, hvsock::PortGUID(port)});
    if (!c.ok()) return c.error();
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  if (scheme == "tcp+connect") {
    log().Infof("connecting to TCP %s", u->String());
    auto c = platform::DialTCP(s, u->Host);
    if (!c.ok()) return c.error();
    log().Infof("connected to TCP %s", u->String());
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  if (scheme == "unix+connect") {
    log().Infof("connecting to AF_UNIX %s", u->String());
    auto c = socket::DialUnix("unix://" + u->Path);
    if (!c.ok()) return c.error();
    log().Infof("connected to AF_UNIX %s", u->String());
    return std::shared_ptr<netconn::Conn>(std::move(*c));
  }
  return errs().Errorf("unexpected scheme: %q", scheme);
}

base::Result<std::shared_ptr<libproxy::Multiplexer>> SocketForward::setupLoop(const base::Context& s) {
  auto u = base::ParseURL(opts_.Addr);
  if (!u.ok()) return base::Errorf("parsing '%s': %w", opts_.Addr, u.error());
  if (u->Scheme.empty()) return base::Errorf("missing scheme in: %q", opts_.Addr);
  while (true) {
    auto stream = connect(s);
    if (s.IsDone()) {
      if (stream.ok()) (*stream)->Close().IgnoreError();
      return s.Err();
    }
    if (!stream.ok()) {
      log().Warnf("cannot set up multiplexer, will retry in 100ms: %s", stream.error());
      if (s.WaitFor(std::chrono::milliseconds(100))) return s.Err();
      continue;
    }
    auto err = negotiateServices(s, **stream, opts_);
    if (s.IsDone()) {
      (*stream)->Close().IgnoreError();
      return s.Err();
    }
    if (!err) {
      auto mux = libproxy::NewMultiplexer("netferry", libproxy::NewConnTransport(*stream), opts_.PeerType);
      if (!mux.ok()) {
        (*stream)->Close().IgnoreError();
        return base::Errorf("allocating mux: %w", mux.error());
      }
      // Its receive loop runs on the session's own thread (Run).
      return *mux;
    }
    log().Warnf("socketforwarder: negotiation: %s", err);
    bugsnag::FYI(base::Errorf("socketforwarder: negotiation: %w", err));
    if (opts_.RWC) return base::Errorf("negotiating services: %w", err);
    log().Warnf("negotiating services: %s, will reconnect", err);
    (*stream)->Close().IgnoreError();
  }
}

base::Error SocketForward::setupMultiplexer(const base::Context& s) {
  auto mux = setupLoop(s);
  if (mux.ok()) {
    mux_ = *mux;
    if (leakOpenConnections_) mux_->LeakOpenConnections();
    if (closeChannels_) mux_->CloseChannels();
  } else {
    muxErr_ = base::Errorf("setting up mux options: %w", mux.error());
  }
  c_.notify_all();
  return muxErr_;
}

base::Error SocketForward::Run(const base::Context& ctx) {
  std::unique_lock lock(m_);
  auto [s, cancel_s] = base::WithCancel(ctx);
  {
    std::lock_guard l(setup_m_);
    cancelSetup_ = cancel_s;
  }
  auto err = setupMultiplexer(s);
  {
    std::lock_guard l(setup_m_);
    cancelSetup_ = nullptr;
  }
  auto dials = std::move(dialsWaitingForSetUp_);
  dialsWaitingForSetUp_.clear();
  if (err) {
    lock.unlock();
    startDialsWaitingForSetUp(std::move(dials));
    cancel_s();
    if (ctx.IsDone()) return ctx.Err();
    return base::Errorf("setting up mux: %w", err);
  }
  auto mux = mux_;
  const HostSockets& table = *opts_.HostSockets;
  // A link whose multiplexer has stopped, for whatever reason, carries nothing more: the
  // session ends with it, so that its owner can obtain a new stream. The published
  // sockets would otherwise keep the session alive on a dead link.
  auto [link, end_link] = base::WithCancel(ctx);
  base::ErrGroup group(link);
  const PeerType peer = opts_.PeerType;
  if (peer == PeerType::Engine) {
    group.Go([&]() -> base::Error {
      auto e = setupProxies(group.context(), peer, mux, table, publisher());
      if (e && !mux->IsRunning()) return {};
      if (e) return base::Errorf("setting up proxies: %w", e);
      return {};
    });
  }
  // This thread reads the link, and the event loop accepts the other end's channels meanwhile: the
  // session then holds no thread of its own beside the link's reader.
  auto reverse = group.Begin();
  lock.unlock();
  startDialsWaitingForSetUp(std::move(dials));
  {
    auto e = runReverseProxy(group.context(), peer, mux, table, this);
    end_link();
    reverse(e ? base::Errorf("running reverse proxy: %w", e) : base::Error{});
  }
  auto result = group.Wait();
  cancel_s();
  mux->Close().IgnoreError();
  if (ctx.IsDone()) return ctx.Err();
  return result;
}

base::Result<std::shared_ptr<libproxy::Multiplexer>> SocketForward::getMux() {
  std::unique_lock lock(m_);
  c_.wait(lock, [&] { return mux_ || muxErr_; });
  if (muxErr_) return muxErr_;
  return mux_;
}

namespace {
bool HasFailFast(const std::vector<DialOpt>& opts) {
  for (auto o : opts) {
    if (o == DialFailFast) return true;
  }
  return false;
}

libproxy::Destination UnixDestination(const std::string& path, bool fail_fast) {
  libproxy::Destination d;
  d.Proto = libproxy::ProtoUnix;
  d.Path = path;
  d.FailFastOnDial = fail_fast;
  return d;
}
}  // namespace

base::Result<std::unique_ptr<netconn::Conn>> SocketForward::DialRemote(const base::Context& ctx,
                                                                       const std::string& path,
                                                                       const std::vector<DialOpt>& opts) {
  auto mux = getMux();
  if (!mux.ok()) return mux.error();
  auto c = (*mux)->DialContext(ctx, UnixDestination(path, HasFailFast(opts)));
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

void SocketForward::LeakOpenConnections() {
  std::lock_guard lock(m_);
  leakOpenConnections_ = true;
  if (mux_) mux_->LeakOpenConnections();
}

void SocketForward::CloseAllConnections() {
  std::lock_guard lock(m_);
  closeChannels_ = true;
  if (mux_) mux_->CloseChannels();
}

base::Error SocketForward::DumpState(logger::Writer& w) {
  std::lock_guard lock(m_);
  if (mux_) return mux_->DumpState(w);
  return w.Write("no multiplexer\n").second;
}

base::Error SocketForward::Expose(const PortForward& pf) {
  auto mux = getMux();
  if (!mux.ok()) return base::Errorf("getting multiplexer: %w", mux.error());
  std::lock_guard lock(m_);
  activePFs_.push_back(pf);
  if (activeProxies_.count(pf.OutPath)) return {};
  // Not the caller's context: the exposure lives until Unexpose (or the session's end).
  auto [ctx, cancel] = base::WithCancel(exposures_->context());
  activeProxies_[pf.OutPath] = cancel;
  if (opts_.PeerType == PeerType::Engine) {
    exposures_->Go("expose " + pf.OutPath, [ctx, peer = opts_.PeerType, m = *mux, pf, publish = publisher()](
                                               const base::Context&) {
      auto l = publish(peer, pf.OutPath, pf.InPath);
      base::Error err = l.ok() ? ServeProxyListener(ctx, peer, m, pf.OutPath, std::move(*l)) : l.error();
      if (err && !base::Is(err, base::ErrCanceled)) {
        log().Warnf("port forward for %s -> %s failed: %v", pf.InPath, pf.OutPath, err);
      }
    });
  }
  return {};
}

void SocketForward::Unexpose(const PortForward& pf) {
  std::lock_guard lock(m_);
  std::erase_if(activePFs_, [&](const PortForward& e) {
    return e.InPath == pf.InPath && e.OutPath == pf.OutPath && e.Annotation == pf.Annotation;
  });
  for (const auto& e : activePFs_) {
    if (e.OutPath == pf.OutPath) return;
  }
  if (auto it = activeProxies_.find(pf.OutPath); it != activeProxies_.end()) {
    log().Infof("Canceling port forward for %s -> %s", pf.InPath, pf.OutPath);
    it->second();
    activeProxies_.erase(it);
  }
}

std::vector<PortForward> SocketForward::List() {
  std::lock_guard lock(m_);
  return activePFs_;
}

bool SocketForward::IsActive(const std::string& name) {
  std::lock_guard lock(m_);
  return activeProxies_.count(name) > 0;
}

namespace detail {

// One dial of the process-wide queue. Its context ends with the caller's, once the dial has
// completed, or when the caller withdraws it; the event loop then hands the outcome over.
struct RemoteDialRequest {
  std::string address;
  bool failFastOnDial = false;
  base::Context callerCtx;
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  std::optional<base::Result<std::unique_ptr<netconn::Conn>>> result;
  bool delivered = false;  // handed to the callback, or withdrawn: a late connection is closed
};

}  // namespace detail

namespace {

using Request = std::shared_ptr<detail::RemoteDialRequest>;

// The process-wide queue of dials of paths on the other end. A dial waits here, held by no
// thread, until a session serves the queue from the event loop.
class dialQueue {
 public:
  dialQueue() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Add(Request r) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(r));
    updateReadyLocked();
  }
  void Remove(const detail::RemoteDialRequest* r) {
    std::lock_guard lock(mu_);
    std::erase_if(waiting_, [r](const Request& w) { return w.get() == r; });
    updateReadyLocked();
  }
  // The oldest dial still wanted, without waiting; nullptr when none is, or once ctx has ended:
  // a dial is never taken by a server that has stopped, it stays for the next session.
  Request TryTake(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    Request found;
    while (!ctx.IsDone() && !found && !waiting_.empty()) {
      Request r = std::move(waiting_.front());
      waiting_.pop_front();
      if (!r->ctx.IsDone()) found = std::move(r);
    }
    updateReadyLocked();
    return found;
  }
  // Readable while a dial waits.
  int ReadyFd() const { return ready_; }
  void Served(int delta) {
    std::lock_guard lock(mu_);
    servers_ += delta;
  }
  bool Served() {
    std::lock_guard lock(mu_);
    return servers_ > 0;
  }

 private:
  void updateReadyLocked() {
    const bool ready = !waiting_.empty();
    if (ready == signalled_) return;
    uint64_t v = 1;
    [[maybe_unused]] ssize_t ignored = ready ? ::write(ready_, &v, sizeof v) : ::read(ready_, &v, sizeof v);
    signalled_ = ready;
  }

  std::mutex mu_;
  std::deque<Request> waiting_;
  const int ready_;
  bool signalled_ = false;  // ready_ is readable, under mu_
  int servers_ = 0;         // sessions serving the queue, under mu_
};

dialQueue& RemoteDialers() {
  static base::NoDestructor<dialQueue> queue;
  return *queue;
}

// Stores the outcome and lets the loop deliver it; a connection nobody wants any more is closed.
void finishDial(detail::RemoteDialRequest& r, base::Result<std::unique_ptr<netconn::Conn>> outcome) {
  std::unique_ptr<netconn::Conn> unwanted;
  {
    std::lock_guard lock(r.mu);
    if (!r.delivered) {
      r.result.emplace(std::move(outcome));
    } else if (outcome.ok()) {
      unwanted = std::move(*outcome);
    }
  }
  if (unwanted) unwanted->Close().IgnoreError();
  r.cancel();
}

// A session's service of the queue: each dial waiting is dialled through the multiplexer, one
// after another, from the event loop, until d ends.
struct dialForwarding : std::enable_shared_from_this<dialForwarding> {
  std::shared_ptr<libproxy::Multiplexer> mux;
  base::Context d;
  std::function<void(base::Error)> done;
  std::mutex m;
  base::LoopRegistration watch, end;  // under m: the watch's callback arms it again

  void serve() {
    while (Request r = RemoteDialers().TryTake(d)) {
      auto c = mux->DialContext(r->ctx, UnixDestination(r->address, r->failFastOnDial));
      if (c.ok()) {
        finishDial(*r, std::unique_ptr<netconn::Conn>(std::move(*c)));
      } else {
        finishDial(*r, c.error());
      }
    }
    if (d.IsDone()) return;  // the queue may stay readable: the end lets the watch go
    std::lock_guard lock(m);
    watch.Rearm();
  }

  void stop() {
    auto self = shared_from_this();  // the end's callback, let go below, holds the last reference
    base::LoopRegistration w, e;
    {
      std::lock_guard lock(m);
      w = std::move(watch);
      e = std::move(end);
    }
    w.Reset();  // a dial in progress completes first
    e.Reset();
    RemoteDialers().Served(-1);
    base::Error err = d.Err();
    log().Infof("dial forwarding stopped with %s", err);
    done(err);
  }
};

}  // namespace

PendingDial& PendingDial::operator=(PendingDial&& other) noexcept {
  if (this != &other) {
    Reset();
    done_ = std::move(other.done_);
    req_ = std::move(other.req_);
  }
  return *this;
}

void PendingDial::Reset() {
  done_.Reset();
  if (!req_) return;
  RemoteDialers().Remove(req_.get());
  std::unique_ptr<netconn::Conn> unwanted;
  {
    std::lock_guard lock(req_->mu);
    req_->delivered = true;
    if (req_->result && req_->result->ok()) unwanted = std::move(**req_->result);
    req_->result.reset();
  }
  if (unwanted) unwanted->Close().IgnoreError();
  req_->cancel();
  req_.reset();
}

PendingDial DialRemoteLater(const char* name, const base::Context& ctx, const std::string& path,
                            const std::vector<DialOpt>& opts, RemoteDialDone done, base::RunOn on) {
  auto r = std::make_shared<detail::RemoteDialRequest>();
  r->address = path;
  r->failFastOnDial = HasFailFast(opts);
  r->callerCtx = ctx;
  std::tie(r->ctx, r->cancel) = base::WithCancel(ctx);
  auto deliver = [r, done = std::move(done)] {
    RemoteDialers().Remove(r.get());
    std::optional<base::Result<std::unique_ptr<netconn::Conn>>> outcome;
    {
      std::lock_guard lock(r->mu);
      r->delivered = true;
      outcome = std::move(r->result);
    }
    if (!outcome) {
      base::Error err = r->callerCtx.Err();
      done(err ? err : base::ErrCanceled);
      return;
    }
    done(std::move(*outcome));
  };
  RemoteDialers().Add(r);
  base::LoopRegistration reg = base::EventLoop::Process().WhenDone(name, r->ctx, std::move(deliver), on);
  return PendingDial(std::move(reg), std::move(r));
}

base::Error SocketForward::RunForwardingDials(const base::Context& ctx) {
  base::Channel<base::Error> ended(1);
  StartForwardingDials(ctx, [&ended](base::Error err) { (void)ended.TrySend(std::move(err)); });
  return ended.Recv().value_or(base::Error{});
}

void SocketForward::StartForwardingDials(const base::Context& ctx, std::function<void(base::Error)> done) {
  {
    std::lock_guard lock(m_);
    if (!mux_ && !muxErr_) {
      // Started once the set-up has ended.
      dialsWaitingForSetUp_.push_back({ctx, std::move(done)});
      return;
    }
  }
  startForwardingDials(ctx, std::move(done));
}

void SocketForward::startForwardingDials(const base::Context& ctx, std::function<void(base::Error)> done) {
  auto mux = getMux();
  if (!mux.ok()) {
    done(mux.error());
    return;
  }
  auto st = std::make_shared<dialForwarding>();
  st->mux = *mux;
  st->done = std::move(done);
  bool stopped;
  {
    std::lock_guard lock(m_);
    stopped = stopForwardingDials_;
    if (!stopped) {
      auto [dctx, cancel] = base::WithCancel(ctx);
      st->d = dctx;
      cancelForwardingDials_ = cancel;
    }
  }
  if (stopped) {
    log().Info("dial forwarding stopped in advance");
    st->done({});
    return;
  }
  log().Info("starting to forward dials");
  RemoteDialers().Served(1);
  auto& loop = base::EventLoop::Process();
  std::lock_guard lock(st->m);
  st->watch = loop.WatchFdOnce("forwarded dials", RemoteDialers().ReadyFd(), base::kLoopReadable,
                               [raw = st.get()](uint32_t) { raw->serve(); });
  // The state lives until its end: the registrations it owns are let go there.
  st->end = loop.WhenDone("dial forwarding stop", st->d, [st] { st->stop(); });
}

void SocketForward::startDialsWaitingForSetUp(std::vector<std::pair<base::Context, std::function<void(base::Error)>>> w) {
  for (auto& [ctx, done] : w) startForwardingDials(ctx, std::move(done));
}

void SocketForward::StopForwardingDials() {
  std::lock_guard lock(m_);
  stopForwardingDials_ = true;
  if (cancelForwardingDials_) cancelForwardingDials_();
}

bool RemoteDialsServed() { return RemoteDialers().Served(); }

base::Result<std::unique_ptr<netconn::Conn>> DialRemote(const base::Context& ctx, const std::string& path,
                                                        const std::vector<DialOpt>& opts) {
  // Handed over on the loop thread: a caller on a worker of the pool then never waits for
  // another worker to be free.
  base::Channel<base::Result<std::unique_ptr<netconn::Conn>>> outcome(1);
  PendingDial dial = DialRemoteLater(
      "remote dial", ctx, path, opts,
      [&outcome](base::Result<std::unique_ptr<netconn::Conn>> r) { (void)outcome.TrySend(std::move(r)); },
      base::RunOn::kLoop);
  auto r = outcome.Recv();
  dial.Reset();
  if (!r) return base::Error::New("no connection");
  return std::move(*r);
}

}  // namespace norvak::socketforward
