#include "common/cmd/corehost/internal/usernet/stack.h"

#include <poll.h>

#include <algorithm>

#include "base/format.h"
#include "common/cmd/corehost/internal/usernet/stack_bridges.h"
#include "common/cmd/corehost/internal/usernet/stack_core.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"

namespace norvak::corehost::usernet {

// ---- Stack::Impl ----

const Route* Stack::Impl::Lookup(const IPAddr& a) const {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.Contains(a) && (!best || r.prefix > best->prefix)) best = &r;
  }
  return best;
}

IPAddr Stack::Impl::Translate(const IPAddr& dst) const {
  auto it = cfg->translate.find(dst.String());
  if (it == cfg->translate.end()) return dst;
  return *IPAddr::Parse(it->second);
}

void Stack::Impl::Sweep() {
  auto now = std::chrono::steady_clock::now();
  if (now - lastSweep < std::chrono::seconds(1)) return;
  lastSweep = now;
  std::vector<UdpBridge*> idle;
  for (auto* b : udp) {
    if (b->idles && now - b->last >= cfg->udpIdle) idle.push_back(b);
  }
  for (auto* b : idle) b->Finish();
}

int Stack::Impl::OnIP(pbuf* p, bool v6) {
  if (closed) {
    pbuf_free(p);
    return 1;
  }
  auto* d = static_cast<const uint8_t*>(p->payload);
  size_t len = p->len;
  size_t hl;
  uint8_t proto;
  IPAddr src, dst;
  if (!v6) {
    if (len < 20 || (d[0] >> 4) != 4) return 0;
    hl = size_t(d[0] & 0xf) * 4;
    if (Get16(&d[6]) & 0x3fff) return 0;  // fragments are reassembled by the core first
    proto = d[9];
    std::memcpy(src.b.data(), &d[12], 4);
    std::memcpy(dst.b.data(), &d[16], 4);
    if (d[16] >= 224) return 0;  // multicast and broadcast stay with the core
  } else {
    if (len < 40 || (d[0] >> 4) != 6) return 0;
    hl = 40;
    proto = d[6];
    src.v6 = dst.v6 = true;
    std::memcpy(src.b.data(), &d[8], 16);
    std::memcpy(dst.b.data(), &d[24], 16);
    if (d[24] == 0xff || (d[24] == 0xfe && (d[25] & 0xc0) == 0x80)) return 0;  // multicast, link-local
  }
  if (len < hl + 8) return 0;
  const uint8_t* t = d + hl;
  uint16_t sport = Get16(t), dport = Get16(t + 2);
  ip_addr_t lsrc = ToLwip(src), ldst = ToLwip(dst);
  uint8_t idx = netif_get_index(&nif);
  if (proto == IP_PROTO_TCP) {
    if (len < hl + 20) return 0;
    uint8_t flags = t[13];
    if (!(flags & TCP_SYN) || (flags & TCP_ACK)) return 0;
    const Flow flow{src, dst, sport, dport};
    // Its host dial succeeded: the link's listener answers it, or its half-open connection a
    // retransmission. Checked first: it skips the walks of the core's connection lists.
    if (accepting.count(flow)) return 0;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
      if (pcb->remote_port == sport && pcb->local_port == dport && ip_addr_cmp(&pcb->remote_ip, &lsrc) &&
          ip_addr_cmp(&pcb->local_ip, &ldst) && (pcb->netif_idx == NETIF_NO_INDEX || pcb->netif_idx == idx)) {
        return 0;
      }
    }
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
      if (pcb->remote_port == sport && pcb->local_port == dport && ip_addr_cmp(&pcb->remote_ip, &lsrc) &&
          ip_addr_cmp(&pcb->local_ip, &ldst)) {
        tcp_abort(pcb);  // a new connection on the same ports ends the old one's wait
        break;
      }
    }
    for (tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l; l = l->next) {
      // Port 0 is the links' own listener, which takes only the SYNs let through above.
      if (l->local_port == dport && dport != 0 && (l->netif_idx == NETIF_NO_INDEX || l->netif_idx == idx) &&
          (ip_addr_isany(&l->local_ip) || ip_addr_cmp(&l->local_ip, &ldst))) {
        // A listener of ours serves it; a retransmitted SYN for a dial in progress is dropped.
        if (pending.count(flow)) break;
        return 0;
      }
    }
    if (pending.count(flow)) {
      pbuf_free(p);
      return 1;
    }
    Forward(p, flow, v6);
    return 1;
  }
  if (proto == IP_PROTO_UDP) {
    for (udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
      if (pcb->local_port != dport) continue;
      if (pcb->netif_idx != NETIF_NO_INDEX && pcb->netif_idx != idx) continue;
      if (!ip_addr_isany(&pcb->local_ip) && !ip_addr_cmp(&pcb->local_ip, &ldst)) continue;
      if ((pcb->flags & UDP_FLAGS_CONNECTED) && (pcb->remote_port != sport || !ip_addr_cmp(&pcb->remote_ip, &lsrc))) {
        continue;
      }
      return 0;
    }
    StartUDPFlow(src, sport, dst, dport);
    return 0;  // the core now delivers it to the flow's endpoint
  }
  return 0;
}

void Stack::Impl::Forward(pbuf* p, const Flow& flow, bool v6) {
  const IPAddr& dst = flow.dst;
  const uint16_t dport = flow.dport;
  auto* ps = new PendingSyn;
  ps->st = this;
  ps->syn = p;
  ps->v6 = v6;
  ps->flow = flow;
  size_t hl = v6 ? 40 : size_t(static_cast<uint8_t*>(p->payload)[0] & 0xf) * 4;
  ps->seq = Get32(static_cast<uint8_t*>(p->payload) + hl + 4);
  ps->rec = OpenTCPConnection{base::Now(), "", flow.src, flow.sport, dst, dport};
  ps->text = ps->rec.String();
  pending[flow] = ps;
  Infof("%s: dialing %s", ps->text, HostPort(dst, dport));
  Opened();

  bool gateway = std::find(cfg->tcpGateways.begin(), cfg->tcpGateways.end(), dst) != cfg->tcpGateways.end();
  using dialFn = std::function<base::Result<std::unique_ptr<netconn::Conn>>(const base::Context&)>;
  dialFn inProcess;
  if (gateway && cfg->virtualListeners && cfg->virtualListeners->GetListener(std::to_string(dport)).ok()) {
    inProcess = [vl = cfg->virtualListeners, dport](const base::Context&) { return vl->Dial(std::to_string(dport)); };
  } else if (cfg->interceptTCP && cfg->dialTCP && cfg->interceptTCP(dst, dport)) {
    inProcess = [dial = cfg->dialTCP, dst, dport](const base::Context& ctx) { return dial(ctx, dst, dport); };
  }
  if (inProcess) {
    // In-process dials run on a task of their own; the copy runs there too.
    tasks.Go("usernet in-process dial", [this, inProcess, flow](const base::Context& ctx) {
      auto conn = inProcess(ctx);
      int sp[2] = {-1, -1};
      std::unique_ptr<netconn::FdConn> local;
      {
        Lock l(Core::Get().mu);
        auto it = pending.find(flow);
        if (it == pending.end()) return;
        PendingSyn* ps = it->second;
        if (!conn.ok()) {
          ps->Fail(conn.error().Message());
          return;
        }
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
          ps->Fail(std::strerror(errno));
          return;
        }
        fcntl(sp[0], F_SETFL, O_NONBLOCK);
        ps->fd = sp[0];
        ps->Connected();
      }
      local = std::make_unique<netconn::FdConn>(sp[1], netconn::Addr{"unix", ""}, netconn::Addr{"unix", ""});
      socketforward::ProxyStream(ctx, **conn, *local);
    });
    return;
  }
  IPAddr target = Translate(dst);
  socklen_t slen;
  sockaddr_storage sa = ToSockaddr(target, dport, &slen);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ps->Fail(std::strerror(errno));
    return;
  }
  ps->fd = fd;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), slen) == 0) {
    ps->Connected();
    return;
  }
  if (errno != EINPROGRESS) {
    ps->Fail(std::strerror(errno));
    return;
  }
  // A nearby host often completes the handshake before connect returns: taken at once, the
  // VM's SYN-ACK waits for no wake-up of the event loop and costs no two epoll changes.
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) {
      ps->Connected();
      return;
    }
    if (soerr != EINPROGRESS && soerr != EALREADY) {
      ps->Fail(std::strerror(soerr));
      return;
    }
  }
  ps->id = Core::Get().Watch(fd, EPOLLOUT, ps);
}

void Stack::Impl::TrimTimeWait() {
  sinceTimeWaitTrim = 0;
  const uint8_t idx = netif_get_index(&nif);
  size_t kept = 0;
  // The newest come first.
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (pcb->netif_idx == idx && ++kept > kTimeWaitKept) tcp_abort(pcb);  // no reset in TIME_WAIT
    pcb = next;
  }
}

void Stack::Impl::CloseHost(int fd) {
  if (batching) {
    closeAfterBatch.push_back(fd);
  } else {
    close(fd);
  }
}

namespace {
// Frames of a batch wait in the arena up to this many bytes: a few runs of 64 KiB.
constexpr size_t kArena = 256 << 10;
}  // namespace

void Stack::Impl::Join(std::span<const uint8_t> frame) {
  if (!joiner) {
    // The core's buffers count their bytes in 16 bits, the Ethernet header included. The core
    // checks no checksum of the VM's frames (they come over the VM's own link), so the joiner
    // need not either.
    joiner = std::make_unique<netutil::SegmentJoiner>(
        [this](const iovec* pieces, int count) {
          Input(pieces, count);
          return base::Error{};
        },
        0xffff - kEthHeader, netutil::SegmentJoiner::Sums::kTakerTrusts);
    arena.resize(kArena);
  }
  // A frame's 16-bit length keeps it far smaller than the arena.
  if (arenaUsed + frame.size() > arena.size()) InputJoined();
  uint8_t* f = arena.data() + arenaUsed;
  std::memcpy(f, frame.data(), frame.size());
  arenaUsed += frame.size();
  joiner->Add(f, frame.size()).IgnoreError();  // the writer fails with nothing
}

void Stack::Impl::Input(const iovec* pieces, int count) {
  size_t n = 0;
  for (int i = 1; i < count; i++) n += pieces[i].iov_len;  // the header is for a device
  pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(n), PBUF_RAM);
  if (!p) return;
  auto* to = static_cast<uint8_t*>(p->payload);
  for (int i = 1; i < count; i++) {
    std::memcpy(to, pieces[i].iov_base, pieces[i].iov_len);
    to += pieces[i].iov_len;
  }
  if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

void Stack::Impl::InputJoined() {
  if (closed) {
    joiner.reset();  // a closed link's frames go nowhere
  } else if (joiner) {
    joiner->Flush().IgnoreError();  // the writer fails with nothing
  }
  arenaUsed = 0;
}

void Stack::Impl::AfterBatch() {
  InputJoined();
  batching = false;
  for (int fd : closeAfterBatch) close(fd);
  closeAfterBatch.clear();
  for (auto& [at, line] : logAfterBatch) log().WithTime(at).Info(line);
  logAfterBatch.clear();
}

void Stack::Impl::Reset(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, uint32_t seq, bool v6) {
  // A throw-away pcb bound to this link routes the reset out of the right interface.
  tcp_pcb* tmp = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!tmp) return;
  tcp_bind_netif(tmp, &nif);
  ip_addr_t l = ToLwip(dst), r = ToLwip(src);
  tcp_rst(tmp, 0, seq + 1, &l, &r, dport, sport);
  tcp_abort(tmp);
}

void Stack::Impl::StartUDPFlow(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport) {
  IPAddr target = Translate(dst);
  socklen_t slen;
  sockaddr_storage sa = ToSockaddr(target, dport, &slen);
  auto drop = [&](const std::string& why) {
    if (dport == 68) {
      log().Infof("dropping BOOTP %s-> %s: %v", HostPort(src, sport), HostPort(target, 68), why);
    } else {
      log().Warnf("r.CreateEndpoint() = %v %s -> %s", why, HostPort(src, sport), HostPort(target, dport));
    }
  };
  int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), slen) != 0) {
    drop(std::strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  udp_pcb* pcb = udp_new_ip_type(dst.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) {
    close(fd);
    drop("out of memory");
    return;
  }
  ip_set_option(pcb, SOF_REUSEADDR);
  udp_bind_netif(pcb, &nif);
  ip_addr_t l = ToLwip(dst), r = ToLwip(src);
  if (udp_bind(pcb, &l, dport) != ERR_OK || udp_connect(pcb, &r, sport) != ERR_OK) {
    udp_remove(pcb);
    close(fd);
    drop("bind failed");
    return;
  }
  new UdpBridge(this, pcb, fd, Flow{src, dst, sport, dport});
}

// A datagram of a flow already forwarded goes from the frame straight to the flow's host socket:
// the core would only take the same checks, find the same endpoint and hand over the same bytes,
// after a copy into a buffer of its own and two walks of every UDP endpoint.
bool Stack::Impl::ForwardUDP(uint16_t proto, std::span<const uint8_t> frame) {
  if (udpFlows.empty()) return false;
  const uint8_t* d = frame.data() + kEthHeader;
  const size_t len = frame.size() - kEthHeader;
  Flow f;
  size_t hl, total;
  if (proto == kEtherIPv4) {
    if (len < 20 || (d[0] >> 4) != 4 || d[9] != IP_PROTO_UDP) return false;
    hl = size_t(d[0] & 0xf) * 4;
    total = Get16(&d[2]);
    // Fragments are reassembled by the core first.
    if (hl < 20 || (Get16(&d[6]) & 0x3fff) != 0) return false;
    std::memcpy(f.src.b.data(), &d[12], 4);
    std::memcpy(f.dst.b.data(), &d[16], 4);
  } else if (proto == kEtherIPv6) {
    // Extension headers are the core's.
    if (len < 40 || (d[0] >> 4) != 6 || d[6] != IP_PROTO_UDP) return false;
    hl = 40;
    total = 40 + size_t(Get16(&d[4]));
    f.src.v6 = f.dst.v6 = true;
    std::memcpy(f.src.b.data(), &d[8], 16);
    std::memcpy(f.dst.b.data(), &d[24], 16);
  } else {
    return false;
  }
  // The IP length, not the frame's (which may be padded), bounds the datagram, as in the core.
  if (total > len || total < hl + 8) return false;
  f.sport = Get16(d + hl);
  f.dport = Get16(d + hl + 2);
  auto it = udpFlows.find(f);
  if (it == udpFlows.end()) return false;
  it->second->ToHost(d + hl + 8, total - hl - 8);
  return true;
}

void Stack::Impl::Output(pbuf* p) {
  // Nearly every frame the core sends is one buffer: it goes out as it is, uncopied. Only a
  // chain is gathered (into a buffer of its own, since delivering may send again on this thread).
  std::vector<uint8_t> gathered;
  std::span<const uint8_t> frame(static_cast<const uint8_t*>(p->payload), p->len);
  if (p->len != p->tot_len) {
    gathered.resize(p->tot_len);
    pbuf_copy_partial(p, gathered.data(), p->tot_len, 0);
    frame = gathered;
  }
  if (frame.size() < kEthHeader) return;
  uint16_t proto = Get16(&frame[12]);
  std::span<const uint8_t> net(frame.data() + kEthHeader, frame.size() - kEthHeader);
  // The core answers address resolution for every address it is asked about: the VM must learn
  // only the gateway's own addresses from it.
  if (proto == kEtherARP) {
    if (auto who = ARPReplySender(net)) {
      std::string gw = netutil::String(cfg->gateway);
      bool ours = *who == gw;
      for (const auto& v : cfg->virtualIPs) ours = ours || *who == netutil::String(v);
      if (!ours) {
        logger::Component("usernet").Infof("dropping spoofing packets from the gateway about IP %s", *who);
        return;
      }
    }
  } else if (proto == kEtherIPv6) {
    if (auto target = NeighborAdvertTarget(net)) {
      if (*target != netutil::IPv6Gateway && *target != netutil::IPv6Host) {
        logger::Component("usernet").Infof("dropping ICMPv6 Neighbor Advert for IP %s", *target);
        return;
      }
    }
  }
  sw->DeliverNetworkPacket(proto, frame);
}

// ---- Stack ----

IPAddr IPAddr::V4(const netutil::IPv4& a) {
  IPAddr r;
  std::memcpy(r.b.data(), a.data(), 4);
  return r;
}
IPAddr IPAddr::V6(const IP6& a) {
  IPAddr r;
  r.v6 = true;
  r.b = a;
  return r;
}
std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  if (auto v4 = netutil::ParseIPv4(text); v4.ok()) return V4(*v4);
  auto v6 = ParseIP6(text);
  if (!v6) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6->data(), mapped, 12) == 0) return V4({(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]});
  return V6(*v6);
}
std::string IPAddr::String() const {
  if (v6) return IP6String(b);
  return netutil::String({b[0], b[1], b[2], b[3]});
}
std::string HostPort(const IPAddr& ip, uint16_t port) {
  return ip.v6 ? "[" + ip.String() + "]:" + std::to_string(port) : ip.String() + ":" + std::to_string(port);
}

bool Route::Contains(const IPAddr& a) const {
  if (a.v6 != dst.v6) return false;
  int bits = prefix;
  for (size_t i = 0; i < (a.v6 ? 16u : 4u) && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((a.b[i] & mask) != (dst.b[i] & mask)) return false;
  }
  return true;
}

std::string OpenTCPConnection::String() const {
  return base::Sprintf("%s <- %s", HostPort(DstIP, DstPort), HostPort(SrcIP, SrcPort));
}

std::map<std::string, OpenTCPConnection> Stats() {
  std::lock_guard l(g_open_mu);
  auto out = OpenTable();
  auto now = base::Now();
  for (auto& [k, v] : out) v.OpenFor = base::FormatDuration(now - v.OpenAt);
  return out;
}

namespace {

err_t LinkOutput(struct netif* n, pbuf* p) {
  auto* st = static_cast<Stack::Impl*>(n->state);
  if (st && !st->closed) st->Output(p);
  return ERR_OK;
}

err_t NetifInit(struct netif* n) {
  auto* st = static_cast<Stack::Impl*>(n->state);
  n->name[0] = 'v';
  n->name[1] = 'm';
  n->hwaddr_len = 6;
  std::memcpy(n->hwaddr, st->cfg->mac.data(), 6);
  n->mtu = uint16_t(st->cfg->mtu);
  n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP |
             NETIF_FLAG_ACCEPT_ANY;
  n->output = etharp_output;
  n->output_ip6 = ethip6_output;
  n->linkoutput = LinkOutput;
  return ERR_OK;
}

}  // namespace

base::Result<std::unique_ptr<Stack>> Stack::New(StackConfig cfg, NetworkSwitch* sw) {
  auto& core = Core::Get();
  std::unique_ptr<Stack> s(new Stack());
  s->cfg_ = std::move(cfg);
  s->impl_ = std::make_unique<Impl>();
  auto* im = s->impl_.get();
  im->owner = s.get();
  im->cfg = &s->cfg_;
  im->sw = sw;
  im->routes = s->cfg_.routes;
  Lock l(core.mu);
  ip4_addr_t ip, mask, gw;
  std::memcpy(&ip.addr, s->cfg_.gateway.data(), 4);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  if (!netif_add(&im->nif, &ip, &mask, &gw, im, NetifInit, ethernet_input)) {
    return base::Error::New("cannot create network stack: adding the interface failed");
  }
  im->added = true;
  netif_create_ip6_linklocal_address(&im->nif, 1);
  for (auto text : {netutil::IPv6Host, netutil::IPv6Gateway}) {
    ip6_addr_t a;
    std::memcpy(a.addr, ParseIP6(text)->data(), 16);
    ip6_addr_clear_zone(&a);
    s8_t idx = -1;
    if (netif_add_ip6_address(&im->nif, &a, &idx) != ERR_OK) {
      return base::Errorf("adding address %s: no room", std::string(text));
    }
    netif_ip6_addr_set_state(&im->nif, idx, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&im->nif);
  // Port 0 of an interface: the core hands it the SYNs no other listener takes (our lwIP change).
  if (tcp_pcb* any = tcp_new_ip_type(IPADDR_TYPE_ANY)) {
    tcp_bind_netif(any, &im->nif);
    tcp_ext_arg_set_callbacks(any, core.synArg, &PendingSyn::kListener);
    im->synListener = tcp_listen(any);
    if (!im->synListener) tcp_abort(any);
  }
  if (!im->synListener) return base::Error::New("cannot create network stack: out of memory");
  tcp_arg(im->synListener, im);
  tcp_accept(im->synListener, &PendingSyn::Accept);
  core.AddStack(im);
  return s;
}

Stack::~Stack() { Close(); }

void Stack::ReadsThrough(std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link) {
  Lock l(Core::Get().mu);
  if (!impl_->closed) impl_->link = std::move(link);
}

void Stack::Close() {
  if (!impl_) return;
  std::vector<std::function<void()>> closers;
  std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link;
  {
    Lock l(Core::Get().mu);
    if (impl_->closed) return;
    impl_->closed = true;
    closers.swap(impl_->closers);
    link = std::move(impl_->link);
  }
  for (auto& c : closers) c();
  impl_->tasks.Stop();
  Lock l(Core::Get().mu);
  auto* im = impl_.get();
  im->AfterBatch();  // nothing waits for a batch any more
  while (!im->tcp.empty()) im->tcp.back()->Finish(true);
  while (!im->udp.empty()) im->udp.back()->Finish();
  while (!im->pending.empty()) im->pending.begin()->second->Drop();
  while (!im->accepting.empty()) im->accepting.begin()->second->Close();
  if (im->synListener) {
    tcp_arg(im->synListener, nullptr);
    tcp_close(im->synListener);
    im->synListener = nullptr;
  }
  for (auto* u : im->services) udp_remove(u);
  im->services.clear();
  // Whatever the core still holds for this interface (connections in their closing states) ends now.
  uint8_t idx = netif_get_index(&im->nif);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (pcb->netif_idx == idx) {
      // A bridge's argument is gone with its bridge; a dial still waits on its own.
      if (pcb->errf != &DialFailed) tcp_arg(pcb, nullptr);
      tcp_abort(pcb);
    }
    pcb = next;
  }
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (pcb->netif_idx == idx) tcp_abort(pcb);
    pcb = next;
  }
  Core::Get().RemoveStack(im);
  if (im->added) netif_remove(&im->nif);
  im->added = false;
}

void Stack::DeliverNetworkPacket(uint16_t proto, std::span<const uint8_t> frame) {
  if (frame.size() < kEthHeader) return;
  Lock l(Core::Get().mu);
  if (impl_->closed) return;
  if (proto == kEtherARP) {
    // The host and inference addresses answer address resolution like the gateway itself.
    if (auto req = ParseARPRequest(frame.subspan(kEthHeader))) {
      for (const auto& v : cfg_.virtualIPs) {
        if (req->targetIP == v) {
          auto reply = ARPReply(cfg_.mac, v, *req);
          impl_->sw->DeliverNetworkPacket(kEtherARP, reply);
          return;
        }
      }
    }
  }
  if (impl_->ForwardUDP(proto, frame)) return;
  impl_->batching = true;
  if (proto == kEtherIPv4 || proto == kEtherIPv6) return impl_->Join(frame);
  impl_->InputJoined();
  pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(frame.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, frame.data(), frame.size());
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
}

void Stack::AfterBatch() {
  Lock l(Core::Get().mu);
  impl_->AfterBatch();
}

void Stack::Flush() {
  Lock l(Core::Get().mu);
  impl_->InputJoined();
  auto dirty = std::move(impl_->dirty);
  impl_->dirty.clear();
  // Flush may end a bridge, which takes it off the list; the copy keeps the walk safe.
  for (size_t i = 0; i < dirty.size(); i++) {
    if (std::find(impl_->tcp.begin(), impl_->tcp.end(), dirty[i]) != impl_->tcp.end()) dirty[i]->Flush();
  }
}

std::string Stack::IP() const { return netutil::String(cfg_.gateway); }

void Stack::AddRoute(const Route& r) {
  Lock l(Core::Get().mu);
  impl_->routes.push_back(r);
}

void Stack::RemoveRoutes(const Route& r) {
  Lock l(Core::Get().mu);
  std::erase(impl_->routes, r);
}

bool Stack::HasRouteTo(const IPAddr& a) const {
  Lock l(Core::Get().mu);
  return impl_->Lookup(a) != nullptr;
}

std::vector<Route> Stack::Routes() const {
  Lock l(Core::Get().mu);
  return impl_->routes;
}

size_t Stack::TimeWaitConnections() const {
  Lock l(Core::Get().mu);
  const uint8_t idx = netif_get_index(&impl_->nif);
  size_t n = 0;
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) n += pcb->netif_idx == idx ? 1 : 0;
  return n;
}

size_t Stack::UDPFlows() const {
  Lock l(Core::Get().mu);
  size_t n = 0;
  for (auto* b : impl_->udp) n += b->idles ? 1 : 0;
  return n;
}

}  // namespace norvak::corehost::usernet
