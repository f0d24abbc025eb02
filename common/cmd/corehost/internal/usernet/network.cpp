/*
 * Turns each accepted Ethernet link into a running user-space network and gives the rest of the
 * process a handle on it. The Serve and Start families differ in how they wait for a connection,
 * and both end up in StartLink, which builds switch, stack, ICMP relay and DHCP, publishes them as
 * `vn_` and lets the switch carry frames until the link ends. Dials, captures and route changes
 * act on whatever `vn_` is at that moment. `Network::m_` guards `vn_`, the registry of open dials
 * and the flag that holds new dials back; an IdleConn's own lock may be taken under it, never the
 * other way round.
 */
#include "common/cmd/corehost/internal/usernet/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/format.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/usernet/dhcp.h"
#include "common/cmd/corehost/internal/usernet/icmp.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/handedchannel.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"
#include "osmason/pkg/common/socket/socket.h"

namespace norvak::corehost::usernet {

namespace {
// Built on first use and never destroyed, so code still running during static destruction can log.
const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("usernet"));
  return *l;
}
const base::Error& ErrNoVM() {
  static const base::NoDestructor<base::Error> e(base::Error::New("no connected VM"));
  return *e;
}
}  // namespace

// ---- addresses ----

base::Result<std::pair<IPAddr, uint16_t>> SplitIPPort(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "udp") return base::Error::New("only tcp and udp are supported");
  // The last colon splits off the port, so "[::1]:80" gives host "[::1]" and port "80". An
  // unbracketed "::1:80" gives host "::1", which still holds a colon and is refused below as
  // ambiguous.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address %s: missing port in address", std::string(address));
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Errorf("address %s: too many colons in address", std::string(address));
  }
  // The checks run left to right: std::stoul sees only one to five digits, so it can neither throw
  // nor overflow. "65535" passes, "65536" and "+80" do not.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(port));
  }
  // Host names are not resolved; only an IP literal gets through.
  auto ip = IPAddr::Parse(host);
  if (!ip) return base::Error::New("invalid address, must be an IP");
  return std::pair{*ip, uint16_t(std::stoul(std::string(port)))};
}

base::Result<std::unique_ptr<netconn::Conn>> VirtualNetwork::Dial(std::string_view network, std::string_view address) {
  auto a = SplitIPPort(network, address);
  if (!a.ok()) return a.error();
  // The background context never ends, so the caller cannot cancel this dial; DialContextTCP is
  // the variant that can be given up.
  auto c = stack->DialTCP(base::Context::Background(), a->first, a->second);
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

base::Result<std::unique_ptr<netconn::Conn>> VirtualNetwork::DialContextTCP(const base::Context& ctx,
                                                                            std::string_view address) {
  auto a = SplitIPPort("tcp", address);
  if (!a.ok()) return a.error();
  auto c = stack->DialTCP(ctx, a->first, a->second);
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

base::Result<std::unique_ptr<netconn::Conn>> VirtualNetwork::DialUDP(std::string_view address) {
  auto a = SplitIPPort("udp", address);
  if (!a.ok()) return a.error();
  auto c = stack->DialUDP(a->first, a->second);
  if (!c.ok()) return c.error();
  return std::unique_ptr<netconn::Conn>(std::move(*c));
}

base::Result<std::unique_ptr<netconn::Listener>> VirtualNetwork::Listen(std::string_view network,
                                                                        std::string_view address) {
  auto a = SplitIPPort(network, address);
  if (!a.ok()) return a.error();
  return stack->ListenTCP(a->first, a->second);
}

// ---- idle connections ----

void IdleConn::waitWhileFrozen() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !frozen_; });
}

base::Result<size_t> IdleConn::Read(void* buf, size_t n) {
  // The inner call comes first and its outcome is held back afterwards. A read already blocked
  // when the freeze begins is therefore covered too: the end or error it gets as the VM goes down
  // reaches the caller only once the freeze is lifted.
  auto r = c_->Read(buf, n);
  waitWhileFrozen();
  return r;
}

base::Result<size_t> IdleConn::Write(const void* buf, size_t n) {
  auto r = c_->Write(buf, n);
  waitWhileFrozen();
  return r;
}

base::Error IdleConn::Close() {
  {
    std::lock_guard l(m_);
    // Makes a second Close do nothing, which the destructor relies on since it calls Close again.
    // It also returns here after onCloseAllConnections, when the registry has been cleared
    // already.
    if (closed_) return {};
    closed_ = true;
    // The freeze keeps a connection's end from its owner across a VM restart; the owner that
    // closes it wants none, and a read or write still held would wait for ever.
    frozen_ = false;
  }
  cv_.notify_all();
  {
    // Taken only after `m_` has been released. LeakOpenConnections and CloseAllConnections hold
    // the manager's lock while they take `m_`, so nesting the two here in the opposite order could
    // deadlock.
    std::lock_guard l(n_->m_);
    n_->idleConns_.erase(id_);
  }
  return c_->Close();
}

void IdleConn::freeze() {
  std::lock_guard l(m_);
  frozen_ = true;
}

void IdleConn::unfreeze() {
  {
    std::lock_guard l(m_);
    frozen_ = false;
  }
  cv_.notify_all();
}

// Closes on behalf of CloseAllConnections, which holds the manager's lock. Close cannot be used
// for this: it would lock that mutex a second time and erase from the map being iterated. Setting
// `closed_` keeps the owner's later Close from doing either.
void IdleConn::onCloseAllConnections() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  c_->Close().IgnoreError();
}

// ---- the manager ----

std::unique_ptr<Network> Network::New(SettingsFn settings, Options options) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Network> n(new Network());
  n->settings_ = std::move(settings);
  n->options_ = options;
  return n;
}

// The result shares ownership, so it stays usable as an object even if its link ends meanwhile; it
// is null when no VM is connected.
std::shared_ptr<VirtualNetwork> Network::Current() {
  std::lock_guard l(m_);
  return vn_;
}

base::Error Network::ServeTunnelry(const base::Context& ctx, netconn::Listener& l,
                                   std::shared_ptr<socketforward::VirtualListeners> vl) {
  return Serve(ctx, l, std::move(vl), "quarlen", "usernet: serving tunnelry: %v");
}
base::Error Network::ServeQemu(const base::Context& ctx, netconn::Listener& l,
                               std::shared_ptr<socketforward::VirtualListeners> vl) {
  return Serve(ctx, l, std::move(vl), "qemu", "usernet: serving qemu: %v");
}
base::Error Network::ServeReceiveFD(const base::Context& ctx, netconn::Listener& l,
                                    std::shared_ptr<socketforward::VirtualListeners> vl) {
  // Each connection of the pipe hands over the link itself, a datagram socket of one frame per
  // message; the stream that carried it ends with the hand-over.
  auto links = osmason::common::socket::NewFileDescriptorReceiver(l);
  return Serve(ctx, *links, std::move(vl), "bess", "usernet: serving on received fd: %v");
}

void Network::StartTunnelry(const base::Context& ctx, std::shared_ptr<netconn::SocketListener> l,
                            std::shared_ptr<socketforward::VirtualListeners> vl, Finish finish) {
  const int fd = l->ReadyFd();
  Start(ctx, l, fd, l, std::move(vl), "quarlen", "usernet: serving tunnelry: %v", std::move(finish));
}
void Network::StartQemu(const base::Context& ctx, std::shared_ptr<netconn::SocketListener> l,
                        std::shared_ptr<socketforward::VirtualListeners> vl, Finish finish) {
  const int fd = l->ReadyFd();
  Start(ctx, l, fd, l, std::move(vl), "qemu", "usernet: serving qemu: %v", std::move(finish));
}
void Network::StartReceiveFD(const base::Context& ctx, std::shared_ptr<netconn::SocketListener> l,
                             std::shared_ptr<socketforward::VirtualListeners> vl, Finish finish) {
  // Accepts go through this wrapper while readiness is watched on the socket beneath it. Start
  // receives both, and its stop closes the wrapper before the socket.
  std::shared_ptr<netconn::Listener> links = osmason::common::socket::NewFileDescriptorReceiver(*l);
  const int fd = l->ReadyFd();
  Start(ctx, std::move(links), fd, l, std::move(vl), "bess", "usernet: serving on received fd: %v", std::move(finish));
}

namespace {
// A link server served from the loop, until its stop. One link at a time: the accept is watched
// for again once the link before has ended.
struct loopLinkServer {
  std::mutex m;
  // Notified when `serving` turns false; the stop waits on it. `m` guards both flags, `watch` and
  // the registrations.
  std::condition_variable ended;
  std::function<base::LoopRegistration()> watch;  // the accept's next watch; its callback holds this
  base::LoopRegistration accept, end;
  bool serving = false;  // a link is under way
  bool stopping = false;
};
}  // namespace

void Network::StartTunnelryForwarded(const base::Context& ctx, std::shared_ptr<socketforward::listener> l,
                                     std::shared_ptr<socketforward::VirtualListeners> vl, Finish finish) {
  // Has to precede Start, whose first accept may follow at once: StartLink looks for a
  // HandedChannel in the accepted connection.
  l->TakeChannels();
  const int fd = l->ReadyFd();
  Start(ctx, l, fd, l, std::move(vl), "quarlen", "usernet: serving tunnelry: %v", std::move(finish));
}

// Sets up the accept watch and the stop callback, then returns. Both outlive this call and keep
// `what` as a bare pointer, so it must be a string that lives on, such as the literals the callers
// pass. `what` is also a format with one %v for the link's error.
void Network::Start(const base::Context& ctx, std::shared_ptr<netconn::Listener> links, int readyFd,
                    std::shared_ptr<netconn::Listener> l, std::shared_ptr<socketforward::VirtualListeners> vl,
                    std::string protocol, const char* what, Finish finish) {
  auto st = std::make_shared<loopLinkServer>();
  auto linkEnded = [st] {
    base::LoopRegistration done;  // let go outside the lock: it may wait for its callback's return
    std::lock_guard lock(st->m);
    st->serving = false;
    st->ended.notify_all();
    // The stop sets `stopping` and empties `watch` under this same lock, so past this check
    // `watch` can still be called; calling an empty std::function would throw.
    if (st->stopping) return;
    done = std::move(st->accept);
    st->accept = st->watch();
  };
  st->watch = [this, st, ctx, links, vl, protocol, what, readyFd, linkEnded] {
    // The watch fires once. While a link is served nothing is armed, so a further connection waits
    // in the listener's queue until linkEnded installs a new watch.
    return base::EventLoop::Process().WatchFdOnce(
        "usernet link", readyFd, base::kLoopReadable, [this, st, ctx, links, vl, protocol, what, linkEnded](uint32_t) {
          auto conn = links->Accept(ctx);
          if (!conn.ok()) {
            if (!ctx.IsDone()) log().Infof("unable to accept connection on %s: %s", links->Addr().String(), conn.error());
            std::lock_guard lock(st->m);
            // A failed accept starts no link, so linkEnded will not run and the spent watch must
            // be armed again here.
            if (!st->stopping) st->accept.Rearm();
            return;
          }
          {
            std::lock_guard lock(st->m);
            // Set before StartLink, because linkEnded can run on another thread, or on this one,
            // before StartLink returns. Set afterwards, it would overwrite the false and the stop
            // would wait for ever.
            st->serving = true;
          }
          // A link the network's event task reads holds no thread; one it cannot is served here,
          // as long as the VM keeps it.
          base::LongWork longWork;
          std::shared_ptr<netconn::Conn> c(std::move(*conn));
          StartLink(ctx, c, protocol, vl, [what, linkEnded](base::Error err) {
            if (err) log().Infof(what, err);
            linkEnded();
          });
        });
  };
  // Held over both registrations: a callback that fires at once blocks on this lock until `accept`
  // and `end` are stored.
  std::lock_guard lock(st->m);
  st->accept = st->watch();
  st->end = base::EventLoop::Process().WhenDone("usernet link stop", ctx, [st, links, l, finish = std::move(finish)] {
    base::LoopRegistration accept, end;
    {
      std::lock_guard lock(st->m);
      st->stopping = true;
      st->watch = nullptr;  // it holds the state
      accept = std::move(st->accept);
      end = std::move(st->end);  // this callback's own: letting it go does not wait
    }
    // Must come before the wait on `serving`. An accept under way may not have set the flag yet;
    // once it has returned, the flag is true exactly while its link still runs.
    accept.Reset();  // waits for an accept under way
    {
      // The link being served ends with ctx.
      base::LongWork waits;
      std::unique_lock lock(st->m);
      st->ended.wait(lock, [&] { return !st->serving; });
    }
    links->Close().IgnoreError();
    l->Close().IgnoreError();
    finish({});
  });
}

base::Error Network::Serve(const base::Context& parent, netconn::Listener& l,
                           std::shared_ptr<socketforward::VirtualListeners> vl, std::string protocol,
                           std::string_view what) {
  auto [ctx, cancel] = base::WithCancel(parent);
  // Closing the listener when ctx ends makes a blocked Accept return, and the loop then sees that
  // ctx is done.
  auto closer = base::AfterFuncScoped(ctx, [&l] { l.Close().IgnoreError(); });
  for (;;) {
    auto conn = l.Accept(ctx);
    if (!conn.ok()) {
      if (ctx.IsDone()) {
        closer();
        return {};
      }
      log().Infof("unable to accept connection on %s: %s", l.Addr().String(), conn.error());
      continue;
    }
    std::shared_ptr<netconn::Conn> c(std::move(*conn));
    // Blocks until the link has ended, so links are served strictly one after another. A link's
    // error is logged and the next accept follows; only the end of ctx leaves the loop.
    if (auto err = HandleLink(ctx, c, protocol, vl)) log().Infof(what, err);
  }
}

base::Error Network::HandleLink(const base::Context& parent, std::shared_ptr<netconn::Conn> conn,
                                std::string protocol, std::shared_ptr<socketforward::VirtualListeners> vl) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<base::Error> result;
  // The callback refers to locals of this frame, which is sound because the function does not
  // return before `result` is set. It may run on this very thread inside StartLink, so the lock is
  // taken only afterwards.
  StartLink(parent, std::move(conn), std::move(protocol), std::move(vl), [&](base::Error err) {
    std::lock_guard lock(m);
    result = std::move(err);
    // Notified with the lock held: once the waiter sees the result it returns and destroys `cv`,
    // which must not happen during the notification.
    cv.notify_all();
  });
  base::LongWork waits;  // the link's end is told on a worker
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

namespace {
// What a link's end undoes, from its start on: it ends on another thread than the one that
// started it when the network's event task reads it.
struct servedLink {
  std::shared_ptr<netconn::Conn> conn;
  // `ctx` is a child of `parent` and also ends when the link alone is cancelled. Keeping both lets
  // the end of the link tell an ordered stop from a failure.
  base::Context parent, ctx;
  base::CancelFunc cancel;
  base::AfterFuncRegistration watcher;
  std::shared_ptr<Switch> sw;
  std::shared_ptr<Stack> stack;
  std::shared_ptr<ICMPRelay> icmp;
  std::shared_ptr<VirtualNetwork> vn;
  std::mutex icmpM;
  base::Error icmpErr;  // under icmpM
  Network::Finish finish;
};
}  // namespace

// Builds the link's network, publishes it, and hands the connection to the switch. Failures before
// publication go through `finish`, which releases the connection and reports; from publication on,
// `ended` must be used, since it also takes the network down again.
void Network::StartLink(const base::Context& parent, std::shared_ptr<netconn::Conn> conn, std::string protocol,
                        std::shared_ptr<socketforward::VirtualListeners> vl, Finish done) {
  auto link = std::make_shared<servedLink>();
  link->conn = conn;
  link->parent = parent;
  std::tie(link->ctx, link->cancel) = base::WithCancel(parent);
  link->finish = std::move(done);
  link->watcher = base::AfterFunc(link->ctx, [conn, c = link->ctx] {
    log().Infof("usernet: context %s so closing ethernet connection", c.Err());
    conn->Close().IgnoreError();
  });
  auto finish = [link](base::Error err) {
    link->watcher();
    link->cancel();
    link->conn->Close().IgnoreError();
    link->finish(std::move(err));
  };
  const base::CancelFunc linkCancel = link->cancel;
  const base::Context& linkCtx = link->ctx;

  // The link's network, built before any frame is exchanged.
  settings s = settings_();
  netutil::AddressParser ap{s.NetworkType, s.TunnelryCIDR};
  auto gw = ap.GatewayIP();
  if (!gw.ok()) return finish(base::Wrap(gw.error(), "computing gateway IP"));
  auto vm = ap.VMExternalIP();
  if (!vm.ok()) return finish(base::Wrap(vm.error(), "computing norvak IP"));
  auto services = ap.ServicesIP();
  if (!services.ok()) return finish(base::Wrap(services.error(), "computing services IP"));
  auto host = ap.HostIP();
  if (!host.ok()) return finish(base::Wrap(host.error(), "computing host IP"));
  auto inference = ap.InferenceIP();
  if (!inference.ok()) return finish(base::Wrap(inference.error(), "computing inference engine IP"));
  auto httpProxy = ap.HTTPIP();
  if (!httpProxy.ok()) return finish(base::Wrap(httpProxy.error(), "computing HTTP proxy IP"));
  auto net = netutil::ParseCIDR(s.TunnelryCIDR);
  if (!net.ok()) return finish(base::Wrap(net.error(), base::Sprintf("parsing tunnelryCIDR %s", s.TunnelryCIDR)));
  log().Infof("using %d MTU", kMTU);

  auto sw = std::make_shared<Switch>(kMTU);
  StackConfig cfg;
  cfg.mac = kGatewayMAC;
  cfg.mtu = kMTU;
  cfg.gateway = *gw;
  cfg.virtualIPs = {*host, *inference, *httpProxy};
  IPAddr vm4 = IPAddr::V4(*vm), vm6 = *IPAddr::Parse(netutil::IPv6VM);
  // A route with a next hop goes through the VM; std::nullopt marks a subnet reached directly on
  // the link. The services address therefore has its own full-length route, /32 or /128.
  cfg.routes = {
      Route{IPAddr::V4(*services), 32, vm4},
      Route{*IPAddr::Parse(netutil::IPv6Services), 128, vm6},
      Route{IPAddr::V4(net->ip), net->prefix, std::nullopt},
      Route{*IPAddr::Parse("fdc4:f303:9324::"), 64, std::nullopt},
  };
  log().Infof("adding route %s via %s", IPAddr::V4(*services).String() + "/32", vm4.String());
  log().Infof("adding route %s via %s", std::string(netutil::IPv6Services) + "/128", vm6.String());
  cfg.translate = {{netutil::String(*host), "127.0.0.1"}, {std::string(netutil::IPv6Host), "::1"}};
  if (netutil::String(*host) != netutil::String(*gw)) cfg.translate[netutil::String(*gw)] = "127.0.0.1";
  cfg.tcpGateways = {IPAddr::V4(*gw), *IPAddr::Parse(netutil::IPv6Gateway)};
  cfg.virtualListeners = vl;
  cfg.udpIdle = options_.udpIdle;
  cfg.interceptTCP = options_.interceptTCP;
  cfg.dialTCP = options_.dialTCP;
  auto stack = Stack::New(cfg, sw.get());
  if (!stack.ok()) return finish(base::Wrap(stack.error(), "cannot create network stack"));
  std::shared_ptr<Stack> st(std::move(*stack));
  sw->Connect(st.get());
  // Every frame from the VM passes the ICMP relay before the stack.
  auto relay = ICMPRelay::New(*net, sw.get(), st.get());
  if (!relay.ok()) {
    // `finish` knows only the connection, so each failure between the stack's creation and `ended`
    // has to close the stack itself.
    st->Close();
    return finish(relay.error());
  }
  std::shared_ptr<ICMPRelay> icmp(std::move(*relay));
  // Takes the stack's place as the switch's receiver; the relay was given the stack to pass frames
  // on to.
  sw->Connect(icmp.get());
  auto pool = std::make_shared<IPPool>(*vm);
  if (auto err = ServeDHCP(*st, DHCPConfig{s.TunnelryCIDR, netutil::String(*gw), kMTU}, pool)) {
    st->Close();
    return finish(err);
  }

  auto vn = std::make_shared<VirtualNetwork>(VirtualNetwork{st, sw, linkCancel, *vm});
  {
    std::lock_guard l(m_);
    // From here dials and routes use this network, even before the handshake below. A newer link
    // replaces an older one as the current network without ending it.
    vn_ = vn;
  }
  // Filled in before the relay and the switch start, because `ended` uses these fields and may run
  // on another thread as soon as they do.
  link->sw = sw;
  link->stack = st;
  link->icmp = icmp;
  link->vn = vn;

  // The relay waits on the event loop; a socket of it that fails ends the link.
  icmp->Start([weak = std::weak_ptr<servedLink>(link), cancel = linkCancel](base::Error e) {
    if (auto l = weak.lock()) {
      std::lock_guard lock(l->icmpM);
      l->icmpErr = base::Wrap(e, "icmp device");
    }
    cancel();
  });
  auto ended = [this, link, finish](base::Error err) {
    link->cancel();
    link->icmp->Stop();
    {
      std::lock_guard l(link->icmpM);
      // Read after the relay has stopped. The relay's error is the cause of the cancel and
      // replaces whatever the switch reported as its consequence.
      if (link->icmpErr) err = link->icmpErr;
    }
    {
      // Another link may have replaced this one meanwhile: its network stays current.
      std::lock_guard l(m_);
      if (vn_ == link->vn) vn_.reset();
    }
    link->stack->Close();
    // An end asked for by the caller's context counts as success, whatever error the teardown
    // produced.
    if (link->parent.IsDone()) err = {};
    finish(std::move(err));
  };
  base::Error err;
  if (ProtocolFromName(protocol) == Protocol::Quarlen) {
    // The handshake runs on the raw connection before any frame is read. Its failure is kept in
    // `err` rather than returned, because the published network must be withdrawn by `ended`.
    if (auto mac = ServeHandshake(*conn, kMTU); !mac.ok()) err = base::Wrap(mac.error(), "tunnelry handshake");
  }
  if (auto* handed = dynamic_cast<socketforward::HandedChannel*>(conn.get()); handed && !err) {
    // The pointer aims at the channel but shares ownership of `conn`, so the connection that
    // contains the channel lives as long as the stack holds it.
    st->ReadsThrough(std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn>(conn, &handed->Channel()));
  }
  // When Start accepts the link, `ended` is called later and this function returns at once.
  // Otherwise Run carries the frames on this thread until the link ends.
  if (!err && sw->Start(linkCtx, conn, protocol, ended)) return;
  if (!err) err = sw->Run(linkCtx, conn, protocol);
  ended(std::move(err));
}

// Holds back new TCP dials only: those already past the wait carry on, and DialUDP does not look
// at the flag.
void Network::StopForwardingDials() {
  std::lock_guard l(m_);
  stopForwardingDials_ = true;
}

void Network::StartForwardingDials() {
  {
    std::lock_guard l(m_);
    stopForwardingDials_ = false;
  }
  c_.notify_all();
}

void Network::CloseAllConnections() {
  std::lock_guard l(m_);
  if (vn_) {
    vn_->cancel();
    // Dropped here rather than left to the link's end, so new dials fail with ErrNoVM at once.
    // When `ended` runs later it finds a different `vn_` and leaves it alone.
    vn_.reset();
  }
  for (auto& [id, c] : idleConns_) {
    // Lifts the freeze first, so a caller held in Read or Write gets its result instead of waiting
    // on a closed connection.
    c->unfreeze();
    c->onCloseAllConnections();
  }
  idleConns_.clear();
}

// Freezes the dials registered at this moment; later ones are not affected. StartForwardingDials
// does not lift the freeze: CloseAllConnections does, as does the owner's Close.
void Network::LeakOpenConnections() {
  std::lock_guard l(m_);
  for (auto& [id, c] : idleConns_) c->freeze();
}

base::Result<std::unique_ptr<netconn::Conn>> Network::DialContextTCP(const base::Context& ctx,
                                                                     std::string_view address) {
  std::shared_ptr<VirtualNetwork> vn;
  {
    // A dial waits while the VM is being replaced, but never past its own end: a request that
    // gave up, or corehost stopping, would otherwise hold its caller for ever.
    auto wake = base::AfterFuncScoped(ctx, [this] {
      { std::lock_guard l(m_); }
      c_.notify_all();
    });
    std::unique_lock l(m_);
    c_.wait(l, [&] { return !stopForwardingDials_ || ctx.IsDone(); });
    // The wait is over yet dials are still stopped, so ctx must have ended.
    if (stopForwardingDials_) return ctx.Err();
    vn = vn_;
  }
  if (!vn) return ErrNoVM();
  // Dialled without the lock, since a slow handshake would otherwise hold up every other user of
  // `m_`; the shared pointer keeps the network alive meanwhile.
  auto conn = vn->DialContextTCP(ctx, address);
  if (!conn.ok()) return conn.error();
  std::lock_guard l(m_);
  uint64_t id = nextID_++;
  auto ic = std::make_unique<IdleConn>(std::move(*conn), this, id);
  // The registry holds a bare pointer and the caller owns the connection. The entry is valid
  // because Close, which the destructor calls too, removes it.
  idleConns_[id] = ic.get();
  return std::unique_ptr<netconn::Conn>(std::move(ic));
}

// UDP connections are returned bare, without an IdleConn, so neither a freeze nor
// CloseAllConnections' walk of the registry touches them.
base::Result<std::unique_ptr<netconn::Conn>> Network::DialUDP(std::string_view address) {
  std::shared_ptr<VirtualNetwork> vn;
  {
    std::lock_guard l(m_);
    vn = vn_;
  }
  if (!vn) return ErrNoVM();
  return vn->DialUDP(address);
}

// ---- capture ----

base::Error Network::StartPacketCapture() {
  std::lock_guard l(m_);
  if (!vn_) return base::Error::New("no virtual network");
  // The capture belongs to this link's switch, so it does not carry over to the network of a later
  // link.
  vn_->networkSwitch->StartPacketCapture(1024, 100);
  return {};
}

base::Error Network::StopPacketCapture() {
  std::lock_guard l(m_);
  // With no VM connected there is nothing to stop, and that counts as success.
  if (vn_) vn_->networkSwitch->StopPacketCapture();
  return {};
}

base::Result<std::string> Network::GetCapturedPackets() {
  std::lock_guard l(m_);
  if (!vn_) return base::Error::New("no virtual network");
  // The ring can still be read after StopPacketCapture, as the capture test does; it is null if no
  // capture was started.
  auto ring = vn_->networkSwitch->Capture();
  if (!ring) return base::Error::New("capturing is not enabled");
  std::string out;
  if (auto err = ring->Export(out)) return err;
  return out;
}

// ---- routes via the VM ----

base::Result<IPAddr> Network::vmAddrForDest(bool v6) {
  // The VM's IPv6 address is a constant, so this branch needs no connected VM; the IPv4 one comes
  // from the current link's settings.
  if (v6) return *IPAddr::Parse(netutil::IPv6VM);
  std::lock_guard l(m_);
  if (!vn_) return ErrNoVM();
  return IPAddr::V4(vn_->vmIPv4);
}

base::Result<Route> Network::viaVM(const IPAddr& ip, int prefix) {
  if (prefix < 0 || prefix > (ip.v6 ? 128 : 32)) return base::Error::New("subnet length of address and mask differ");
  Route r{ip, prefix, std::nullopt};
  IPAddr masked = ip;
  for (size_t i = 0; i < 16; i++) {
    int bits = prefix - int(i) * 8;
    uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : uint8_t(0xff << (8 - bits));
    masked.b[i] &= mask;
  }
  if (masked != ip) return base::Error::New("subnet address has bits set outside the mask");
  auto hop = vmAddrForDest(ip.v6);
  if (!hop.ok()) return hop.error();
  r.via = *hop;
  return r;
}

base::Error Network::AddRouteViaVM(const IPAddr& ip, int prefix) {
  std::shared_ptr<VirtualNetwork> vn = Current();
  if (!vn) return ErrNoVM();
  // viaVM locks `m_` itself, so it must be called without that lock held.
  auto r = viaVM(ip, prefix);
  if (!r.ok()) return r.error();
  log().Infof("adding route %s via %s", ip.String() + "/" + std::to_string(prefix), r->via->String());
  // Equal routes are not merged here: the route test adds one twice, and a single
  // RemoveRoutesViaVM takes both away.
  vn->stack->AddRoute(*r);
  return {};
}

base::Error Network::RemoveRoutesViaVM(const IPAddr& ip, int prefix) {
  std::shared_ptr<VirtualNetwork> vn = Current();
  if (!vn) return ErrNoVM();
  auto r = viaVM(ip, prefix);
  if (!r.ok()) return r.error();
  log().Infof("deleting route %s via %s", ip.String() + "/" + std::to_string(prefix), r->via->String());
  // Removing a route that was never added is not an error.
  vn->stack->RemoveRoutes(*r);
  return {};
}

bool Network::HasRouteTo(const IPAddr& ip) {
  std::lock_guard l(m_);
  return vn_ && vn_->stack->HasRouteTo(ip);
}

}  // namespace norvak::corehost::usernet
