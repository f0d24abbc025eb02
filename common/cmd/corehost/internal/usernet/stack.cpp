#include "common/cmd/corehost/internal/usernet/stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "base/format.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"

extern "C" {
#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/nd6.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "lwip_hooks.h"
#include "netif/ethernet.h"
}

namespace norvak::corehost::usernet {

namespace {

const logger::ComponentLogger& log() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("usernet/forwarder"));
  return *l;
}

// ---- addresses ----

ip_addr_t ToLwip(const IPAddr& a) {
  ip_addr_t out;
  if (a.v6) {
    IP_ADDR6(&out, 0, 0, 0, 0);
    std::memcpy(ip_2_ip6(&out)->addr, a.b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  } else {
    uint32_t v;
    std::memcpy(&v, a.b.data(), 4);
    IP_ADDR4(&out, 0, 0, 0, 0);
    ip_2_ip4(&out)->addr = v;
  }
  return out;
}

IPAddr FromLwip(const ip_addr_t& a) {
  IPAddr out;
  if (IP_IS_V6_VAL(a)) {
    out.v6 = true;
    std::memcpy(out.b.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(out.b.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return out;
}

sockaddr_storage ToSockaddr(const IPAddr& a, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    std::memcpy(&s6->sin6_addr, a.b.data(), 16);
    *len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    std::memcpy(&s4->sin_addr, a.b.data(), 4);
    *len = sizeof *s4;
  }
  return ss;
}

// ---- the shared core: one lock for every call into the TCP/IP code, one event task ----

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs on the event task with the core lock held.
  virtual void OnEvents(uint32_t events) = 0;
};

class Core {
 public:
  static Core& Get() {
    static base::NoDestructor<Core> core;
    return *core;
  }
  Core() {
    lwip_init();
    norvak_lwip_ip4_input_hook = &Core::Input4;
    norvak_lwip_ip6_input_hook = &Core::Input6;
    norvak_lwip_ip4_gateway_hook = &Core::Gateway4;
    norvak_lwip_ip6_gateway_hook = &Core::Gateway6;
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    task_ = base::Task("usernet core", [this] { Loop(); });
  }

  std::recursive_mutex mu;

  // Registers fd for events; the returned id identifies the handler until Unwatch.
  uint64_t Watch(int fd, uint32_t events, Handler* h) {
    uint64_t id = ++next_;
    handlers_[id] = h;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }
  void Modify(int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }
  void Unwatch(int fd, uint64_t id) {
    handlers_.erase(id);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }
  // Timers may now be due earlier than the event task sleeps.
  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake_, &one, sizeof one);
    (void)n;
  }

  void AddStack(Stack::Impl* s) { stacks_.push_back(s); }
  void RemoveStack(Stack::Impl* s) { std::erase(stacks_, s); }

 private:
  static int Input4(pbuf* p, struct netif* inp);
  static int Input6(pbuf* p, struct netif* inp);
  static const ip4_addr_t* Gateway4(struct netif* n, const ip4_addr_t* dest);
  static const ip6_addr_t* Gateway6(struct netif* n, const ip6_addr_t* dest);

  void Loop();

  int ep_ = -1, wake_ = -1;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Handler*> handlers_;
  std::vector<Stack::Impl*> stacks_;
  base::Task task_;
};

using Lock = std::lock_guard<std::recursive_mutex>;

std::string ErrText(err_t err) {
  switch (err) {
    case ERR_RST: return "connection refused";
    case ERR_ABRT: return "connection aborted";
    case ERR_CLSD: return "connection closed";
    case ERR_RTE: return "no route to host";
    case ERR_MEM: return "out of memory";
    case ERR_TIMEOUT: return "i/o timeout";
    case ERR_USE: return "address already in use";
    default: return base::Sprintf("stack error %d", int(err));
  }
}

// Set when a bridge aborted its pcb from inside a callback of the core, which must then answer
// ERR_ABRT.
thread_local bool g_aborted = false;

// ---- open connection table ----

std::mutex g_open_mu;
std::map<std::string, OpenTCPConnection>& OpenTable() {
  static base::NoDestructor<std::map<std::string, OpenTCPConnection>> t;
  return *t;
}
size_t AddOpen(const OpenTCPConnection& c) {
  std::lock_guard l(g_open_mu);
  OpenTable()[c.String()] = c;
  return OpenTable().size();
}
size_t RemoveOpen(const OpenTCPConnection& c) {
  std::lock_guard l(g_open_mu);
  OpenTable().erase(c.String());
  return OpenTable().size();
}

}  // namespace

// ---- per-link state ----

struct TcpBridge;
struct UdpBridge;
struct PendingSyn;

struct Stack::Impl {
  Stack* owner = nullptr;
  StackConfig* cfg = nullptr;
  NetworkSwitch* sw = nullptr;
  struct netif nif {};
  bool added = false;
  bool closed = false;
  std::vector<Route> routes;  // under the core lock
  ip4_addr_t hop4{};
  ip6_addr_t hop6{};
  std::vector<TcpBridge*> tcp;
  std::vector<TcpBridge*> dirty;  // received data not yet written to the host, until Flush
  std::vector<UdpBridge*> udp;
  std::map<std::string, PendingSyn*> pending;  // by "src dst" while the host dial runs
  std::map<std::string, PendingSyn*> accepting;  // by "src dst" once the SYN was handed to the core
  struct TempListen {
    tcp_pcb* pcb = nullptr;
    int refs = 0;
  };
  std::map<std::string, TempListen> listens;  // by "dst"
  std::vector<udp_pcb*> services;
  std::vector<std::function<void()>> closers;  // listeners and dial waits of this link
  base::TaskGroup tasks;                        // in-process dials and their copies
  std::chrono::steady_clock::time_point lastSweep = std::chrono::steady_clock::now();

  int OnIP(pbuf* p, bool v6);
  void Forward(pbuf* p, const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, bool v6);
  void StartUDPFlow(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport);
  void Reset(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, uint32_t seq, bool v6);
  IPAddr Translate(const IPAddr& dst) const;
  void Sweep();
  void Output(pbuf* p);
  const Route* Lookup(const IPAddr& a) const;
};

namespace {

std::string Key(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport) {
  return HostPort(dst, dport) + " <- " + HostPort(src, sport);
}

// ---- TCP: a pcb of the core joined to a host descriptor ----

}  // namespace

struct TcpBridge : Handler {
  Stack::Impl* st;
  tcp_pcb* pcb;
  int fd;
  uint64_t id = 0;
  uint32_t events = EPOLLIN;
  std::string out;  // received from the VM, not yet written to fd
  size_t off = 0;
  bool vmEOF = false;       // the VM closed its side: fd gets a half-close once pending is out
  bool hostEOF = false;     // fd ended: the VM got a FIN
  bool fdShut = false;
  std::optional<OpenTCPConnection> open;
  int64_t moved = 0;

  TcpBridge(Stack::Impl* s, tcp_pcb* p, int f) : st(s), pcb(p), fd(f) {
    st->tcp.push_back(this);
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpBridge::Recv);
    tcp_sent(pcb, &TcpBridge::Sent);
    tcp_err(pcb, &TcpBridge::Err);
    tcp_nagle_disable(pcb);
    id = Core::Get().Watch(fd, events, this);
  }

  // Ends the bridge: with `abort` the VM gets a reset, else its connection is closed in order.
  void Finish(bool abort) {
    if (pcb) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      if (abort || tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        g_aborted = true;
      }
      pcb = nullptr;
    }
    Destroy();
  }
  void Destroy() {
    std::erase(st->dirty, this);
    Core::Get().Unwatch(fd, id);
    close(fd);
    std::erase(st->tcp, this);
    if (open) {
      size_t left = RemoveOpen(*open);
      log().Infof("%s: close with %d bytes transferred (%d remaining in-progress TCP connections)", open->String(),
                  moved, left);
    }
    delete this;
  }

  void SetEvents(uint32_t e) {
    if (e != events) {
      events = e;
      Core::Get().Modify(fd, id, e);
    }
  }

  // Writes what the VM sent to fd; false when the bridge ended. The VM's window opens only as
  // the host takes the bytes, so a slow host slows the VM down instead of filling memory.
  bool Flush() {
    while (off < out.size()) {
      ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        Finish(true);
        return false;
      }
      off += size_t(w);
      moved += w;
      for (size_t n = size_t(w); n > 0;) {
        uint16_t step = uint16_t(std::min<size_t>(n, 0xffff));
        tcp_recved(pcb, step);
        n -= step;
      }
    }
    if (off == out.size()) {
      out.clear();
      off = 0;
    }
    bool pendingOut = off < out.size();
    if (!pendingOut && vmEOF && !fdShut) {
      shutdown(fd, SHUT_WR);
      fdShut = true;
    }
    if (vmEOF && hostEOF && !pendingOut) {
      Finish(false);
      return false;
    }
    uint32_t want = hostEOF ? 0 : (events & EPOLLIN);
    if (pendingOut) want |= EPOLLOUT;
    SetEvents(want);
    return true;
  }

  // Reads fd into the VM's send buffer as far as it has room.
  void Pump() {
    char buf[65536];
    bool wrote = false;
    while (!hostEOF) {
      size_t room = tcp_sndbuf(pcb);
      if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 4) break;
      ssize_t r = read(fd, buf, std::min(room, sizeof buf));
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        Finish(true);
        return;
      }
      if (r == 0) {
        hostEOF = true;
        tcp_shutdown(pcb, 0, 1);
        break;
      }
      if (tcp_write(pcb, buf, uint16_t(r), TCP_WRITE_FLAG_COPY) != ERR_OK) {
        Finish(true);
        return;
      }
      moved += r;
      wrote = true;
    }
    if (wrote || hostEOF) tcp_output(pcb);
    bool pendingOut = off < out.size();
    uint32_t want = pendingOut ? uint32_t(EPOLLOUT) : 0u;
    if (!hostEOF && tcp_sndbuf(pcb) > 0) want |= EPOLLIN;
    if (vmEOF && hostEOF && !pendingOut) {
      Finish(false);
      return;
    }
    SetEvents(want);
  }

  void OnEvents(uint32_t ev) override {
    if (ev & EPOLLOUT) {
      if (!Flush()) return;
    }
    if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) Pump();
  }

  static err_t Recv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
    auto* b = static_cast<TcpBridge*>(arg);
    if (!b) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (err != ERR_OK && p) {
      pbuf_free(p);
      return ERR_OK;
    }
    if (!p) {
      b->vmEOF = true;
    } else {
      size_t at = b->out.size();
      b->out.resize(at + p->tot_len);
      pbuf_copy_partial(p, b->out.data() + at, p->tot_len, 0);
      pbuf_free(p);
    }
    // Small pieces wait for the end of the batch of frames: one write to the host then.
    if (b->vmEOF || b->out.size() - b->off >= 256 * 1024) {
      g_aborted = false;
      b->Flush();
      return g_aborted ? ERR_ABRT : ERR_OK;
    }
    if (std::find(b->st->dirty.begin(), b->st->dirty.end(), b) == b->st->dirty.end()) b->st->dirty.push_back(b);
    return ERR_OK;
  }
  static err_t Sent(void* arg, tcp_pcb*, u16_t) {
    auto* b = static_cast<TcpBridge*>(arg);
    if (b && !b->hostEOF && !(b->events & EPOLLIN)) b->SetEvents(b->events | EPOLLIN);
    return ERR_OK;
  }
  static void Err(void* arg, err_t) {
    auto* b = static_cast<TcpBridge*>(arg);
    if (!b) return;
    b->pcb = nullptr;  // already freed by the core
    b->Destroy();
  }
};

// ---- UDP: a pcb of the core joined to a datagram descriptor ----

struct UdpBridge : Handler {
  Stack::Impl* st;
  udp_pcb* pcb;
  int fd;
  uint64_t id = 0;
  bool idles;  // a forwarded flow ends after the idle time; a dial lives until closed
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  UdpBridge(Stack::Impl* s, udp_pcb* p, int f, bool idle) : st(s), pcb(p), fd(f), idles(idle) {
    st->udp.push_back(this);
    udp_recv(pcb, &UdpBridge::Recv, this);
    id = Core::Get().Watch(fd, EPOLLIN, this);
  }
  // Removes the flow's endpoint too, so that the flow's next datagram starts a fresh one.
  void Finish() {
    udp_recv(pcb, nullptr, nullptr);
    udp_remove(pcb);
    Core::Get().Unwatch(fd, id);
    close(fd);
    std::erase(st->udp, this);
    delete this;
  }
  void OnEvents(uint32_t) override {
    static thread_local std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 64; i++) {
      ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return;
        Finish();
        return;
      }
      if (r == 0 && !idles) {
        // The dialling end closed its socket pair.
        Finish();
        return;
      }
      last = std::chrono::steady_clock::now();
      pbuf* p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(r), PBUF_RAM);
      if (!p) return;
      std::memcpy(p->payload, buf.data(), size_t(r));
      udp_send(pcb, p);
      pbuf_free(p);
    }
  }
  static void Recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
    auto* b = static_cast<UdpBridge*>(arg);
    b->last = std::chrono::steady_clock::now();
    char buf[65536];
    uint16_t n = pbuf_copy_partial(p, buf, uint16_t(sizeof buf - 1), 0);
    pbuf_free(p);
    ssize_t w = send(b->fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)w;  // a datagram that does not fit is dropped, as on a real link
  }
};

// ---- a SYN from the VM waiting for its host dial ----

struct PendingSyn : Handler {
  Stack::Impl* st;
  pbuf* syn;
  bool v6;
  IPAddr src, dst;
  uint16_t sport, dport;
  uint32_t seq;
  int fd = -1;
  uint64_t id = 0;
  OpenTCPConnection rec;
  std::string key;

  void Fail(const std::string& why) {
    log().Infof("%s: dial failed: %v", rec.String(), why);
    st->Reset(src, sport, dst, dport, seq, v6);
    Drop();
  }
  void Drop() {
    if (id) Core::Get().Unwatch(fd, id);
    if (fd >= 0) close(fd);
    if (syn) pbuf_free(syn);
    st->pending.erase(key);
    delete this;
  }
  void OnEvents(uint32_t) override {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == EINPROGRESS || soerr == EALREADY) return;
    if (soerr != 0) {
      Fail(std::strerror(soerr));
      return;
    }
    Core::Get().Unwatch(fd, id);
    id = 0;
    Connected();
  }
  // The host side answers: the VM gets its SYN-ACK now.
  void Connected() {
    size_t n = AddOpen(rec);
    log().Infof("%s: dial succeeded (%d in-progress TCP connections)", rec.String(), n);
    std::string lkey = HostPort(dst, dport);
    auto& tl = st->listens[lkey];
    if (!tl.pcb) {
      tcp_pcb* l = tcp_new_ip_type(v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
      ip_set_option(l, SOF_REUSEADDR);
      tcp_bind_netif(l, &st->nif);
      ip_addr_t a = ToLwip(dst);
      if (!l || tcp_bind(l, &a, dport) != ERR_OK) {
        if (l) tcp_abort(l);
        st->listens.erase(lkey);
        log().Warnf("TCP: CreateEndpoint() = %v %v", "bind failed", rec.String());
        RemoveOpen(rec);
        Drop();
        return;
      }
      tl.pcb = tcp_listen(l);
      tcp_arg(tl.pcb, st);
      tcp_accept(tl.pcb, &PendingSyn::Accept);
    }
    tl.refs++;
    st->pending.erase(key);
    st->accepting[key] = this;
    pbuf* p = syn;
    syn = nullptr;
    if (v6) {
      ip6_input(p, &st->nif);
    } else {
      ip4_input(p, &st->nif);
    }
  }
  static void Release(Stack::Impl* st, const std::string& lkey) {
    auto it = st->listens.find(lkey);
    if (it == st->listens.end()) return;
    if (--it->second.refs <= 0) {
      tcp_close(it->second.pcb);
      st->listens.erase(it);
    }
  }
  static err_t Accept(void* arg, tcp_pcb* npcb, err_t err) {
    auto* st = static_cast<Stack::Impl*>(arg);
    if (err != ERR_OK || !npcb) return ERR_VAL;
    IPAddr src = FromLwip(npcb->remote_ip), dst = FromLwip(npcb->local_ip);
    std::string key = Key(src, npcb->remote_port, dst, npcb->local_port);
    auto it = st->accepting.find(key);
    if (it == st->accepting.end()) {
      tcp_abort(npcb);
      return ERR_ABRT;
    }
    PendingSyn* ps = it->second;
    st->accepting.erase(it);
    Release(st, HostPort(dst, npcb->local_port));
    auto* b = new TcpBridge(st, npcb, ps->fd);
    b->open = ps->rec;
    ps->fd = -1;
    delete ps;
    g_aborted = false;
    b->Pump();
    return g_aborted ? ERR_ABRT : ERR_OK;
  }
};

// ---- the hooks ----

int Core::Input4(pbuf* p, struct netif* inp) {
  auto* st = static_cast<Stack::Impl*>(inp->state);
  return st ? st->OnIP(p, false) : 0;
}
int Core::Input6(pbuf* p, struct netif* inp) {
  auto* st = static_cast<Stack::Impl*>(inp->state);
  return st ? st->OnIP(p, true) : 0;
}

const ip4_addr_t* Core::Gateway4(struct netif* n, const ip4_addr_t* dest) {
  auto* st = static_cast<Stack::Impl*>(n->state);
  if (!st) return nullptr;
  IPAddr a;
  std::memcpy(a.b.data(), &dest->addr, 4);
  const Route* r = st->Lookup(a);
  if (!r) return nullptr;
  if (!r->via) return dest;
  std::memcpy(&st->hop4.addr, r->via->b.data(), 4);
  return &st->hop4;
}
const ip6_addr_t* Core::Gateway6(struct netif* n, const ip6_addr_t* dest) {
  auto* st = static_cast<Stack::Impl*>(n->state);
  if (!st) return nullptr;
  IPAddr a;
  a.v6 = true;
  std::memcpy(a.b.data(), dest->addr, 16);
  const Route* r = st->Lookup(a);
  if (!r || !r->via) return nullptr;
  std::memcpy(st->hop6.addr, r->via->b.data(), 16);
  ip6_addr_clear_zone(&st->hop6);
  return &st->hop6;
}

void Core::Loop() {
  epoll_event evs[64];
  int timeout = 100;
  for (;;) {
    int n = epoll_wait(ep_, evs, 64, timeout);
    Lock l(mu);
    for (int i = 0; i < n; i++) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) {
        uint64_t v;
        ssize_t r = read(wake_, &v, sizeof v);
        (void)r;
        continue;
      }
      auto it = handlers_.find(id);
      if (it != handlers_.end()) it->second->OnEvents(evs[i].events);
    }
    sys_check_timeouts();
    for (auto* s : stacks_) s->Sweep();
    uint32_t sleep = sys_timeouts_sleeptime();
    timeout = sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : int(std::min<uint32_t>(sleep, 1000));
  }
}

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
      if (l->local_port == dport && (l->netif_idx == NETIF_NO_INDEX || l->netif_idx == idx) &&
          (ip_addr_isany(&l->local_ip) || ip_addr_cmp(&l->local_ip, &ldst))) {
        std::string key = Key(src, sport, dst, dport);
        // A listener of ours serves it; a retransmitted SYN for a dial in progress is dropped.
        if (pending.count(key)) break;
        return 0;
      }
    }
    std::string key = Key(src, sport, dst, dport);
    if (pending.count(key) || accepting.count(key)) {
      pbuf_free(p);
      return 1;
    }
    Forward(p, src, sport, dst, dport, v6);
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

void Stack::Impl::Forward(pbuf* p, const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, bool v6) {
  auto* ps = new PendingSyn;
  ps->st = this;
  ps->syn = p;
  ps->v6 = v6;
  ps->src = src;
  ps->dst = dst;
  ps->sport = sport;
  ps->dport = dport;
  size_t hl = v6 ? 40 : size_t(static_cast<uint8_t*>(p->payload)[0] & 0xf) * 4;
  ps->seq = Get32(static_cast<uint8_t*>(p->payload) + hl + 4);
  ps->rec = OpenTCPConnection{base::Now(), "", src, sport, dst, dport};
  ps->key = Key(src, sport, dst, dport);
  pending[ps->key] = ps;
  log().Infof("%s: dialing %s", ps->rec.String(), HostPort(dst, dport));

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
    std::string key = ps->key;
    tasks.Go("usernet in-process dial", [this, inProcess, key](const base::Context& ctx) {
      auto conn = inProcess(ctx);
      int sp[2] = {-1, -1};
      std::unique_ptr<netconn::FdConn> local;
      {
        Lock l(Core::Get().mu);
        auto it = pending.find(key);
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
  ps->id = Core::Get().Watch(fd, EPOLLOUT, ps);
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
  new UdpBridge(this, pcb, fd, true);
}

void Stack::Impl::Output(pbuf* p) {
  std::vector<uint8_t> frame(p->tot_len);
  pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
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
  core.AddStack(im);
  return s;
}

Stack::~Stack() { Close(); }

void Stack::Close() {
  if (!impl_) return;
  std::vector<std::function<void()>> closers;
  {
    Lock l(Core::Get().mu);
    if (impl_->closed) return;
    impl_->closed = true;
    closers.swap(impl_->closers);
  }
  for (auto& c : closers) c();
  impl_->tasks.Stop();
  Lock l(Core::Get().mu);
  auto* im = impl_.get();
  while (!im->tcp.empty()) im->tcp.back()->Finish(true);
  while (!im->udp.empty()) im->udp.back()->Finish();
  while (!im->pending.empty()) im->pending.begin()->second->Drop();
  for (auto& [k, ps] : im->accepting) {
    if (ps->fd >= 0) close(ps->fd);
    RemoveOpen(ps->rec);
    delete ps;
  }
  im->accepting.clear();
  for (auto& [k, tl] : im->listens) tcp_close(tl.pcb);
  im->listens.clear();
  for (auto* u : im->services) udp_remove(u);
  im->services.clear();
  // Whatever the core still holds for this interface (connections in their closing states) ends now.
  uint8_t idx = netif_get_index(&im->nif);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb;) {
    tcp_pcb* next = pcb->next;
    if (pcb->netif_idx == idx) {
      tcp_arg(pcb, nullptr);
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
  pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(frame.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, frame.data(), frame.size());
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
}

void Stack::Flush() {
  Lock l(Core::Get().mu);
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

size_t Stack::UDPFlows() const {
  Lock l(Core::Get().mu);
  size_t n = 0;
  for (auto* b : impl_->udp) n += b->idles ? 1 : 0;
  return n;
}

namespace {
struct DialState {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  err_t err = ERR_OK;
};
}  // namespace

base::Result<std::unique_ptr<netconn::FdConn>> Stack::DialTCP(const base::Context& ctx, const IPAddr& ip,
                                                               uint16_t port) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return base::Errorf("socketpair: %s", std::strerror(errno));
  fcntl(sp[0], F_SETFL, O_NONBLOCK);
  auto state = std::make_shared<DialState>();
  auto* holder = new std::shared_ptr<DialState>(state);
  tcp_pcb* pcb;
  {
    Lock l(Core::Get().mu);
    if (impl_->closed) {
      delete holder;
      close(sp[0]);
      close(sp[1]);
      return base::Error::New("network closed");
    }
    pcb = tcp_new_ip_type(ip.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    tcp_bind_netif(pcb, &impl_->nif);
    tcp_arg(pcb, holder);
    tcp_err(pcb, [](void* arg, err_t err) {
      auto* h = static_cast<std::shared_ptr<DialState>*>(arg);
      {
        std::lock_guard g((*h)->m);
        (*h)->done = true;
        (*h)->err = err;
      }
      (*h)->c.notify_all();
      delete h;
    });
    ip_addr_t a = ToLwip(ip);
    err_t err = tcp_connect(pcb, &a, port, [](void* arg, tcp_pcb*, err_t err) -> err_t {
      auto* h = static_cast<std::shared_ptr<DialState>*>(arg);
      {
        std::lock_guard g((*h)->m);
        (*h)->done = true;
        (*h)->err = err;
      }
      (*h)->c.notify_all();
      return ERR_OK;
    });
    if (err != ERR_OK) {
      tcp_abort(pcb);
      close(sp[0]);
      close(sp[1]);
      return base::Errorf("connect tcp %s: %s", HostPort(ip, port), ErrText(err));
    }
    Core::Get().Wake();
  }
  {
    std::unique_lock g(state->m);
    while (!state->done && !ctx.IsDone()) state->c.wait_for(g, std::chrono::milliseconds(20));
  }
  Lock l(Core::Get().mu);
  std::unique_lock g(state->m);
  if (!state->done || state->err != ERR_OK) {
    err_t err = state->err;
    bool alive = !state->done;
    g.unlock();
    if (alive) {
      // The set-up was abandoned: the pcb still carries our holder.
      tcp_err(pcb, nullptr);
      delete static_cast<std::shared_ptr<DialState>*>(pcb->callback_arg);
      tcp_arg(pcb, nullptr);
      tcp_abort(pcb);
    }
    close(sp[0]);
    close(sp[1]);
    if (alive) return ctx.Err();
    return base::Errorf("connect tcp %s: %s", HostPort(ip, port),
                        ErrText(err));
  }
  g.unlock();
  delete static_cast<std::shared_ptr<DialState>*>(pcb->callback_arg);
  auto* b = new TcpBridge(impl_.get(), pcb, sp[0]);
  b->Pump();
  return std::make_unique<netconn::FdConn>(sp[1], netconn::Addr{"tcp", ""}, netconn::Addr{"tcp", HostPort(ip, port)});
}

base::Result<std::unique_ptr<netconn::FdConn>> Stack::DialUDP(const IPAddr& ip, uint16_t port) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp) != 0) return base::Errorf("socketpair: %s", std::strerror(errno));
  fcntl(sp[0], F_SETFL, O_NONBLOCK);
  Lock l(Core::Get().mu);
  if (impl_->closed) {
    close(sp[0]);
    close(sp[1]);
    return base::Error::New("network closed");
  }
  udp_pcb* pcb = udp_new_ip_type(ip.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  udp_bind_netif(pcb, &impl_->nif);
  ip_addr_t a = ToLwip(ip);
  if (udp_connect(pcb, &a, port) != ERR_OK) {
    udp_remove(pcb);
    close(sp[0]);
    close(sp[1]);
    return base::Error::New("connect udp: failed");
  }
  new UdpBridge(impl_.get(), pcb, sp[0], false);
  return std::make_unique<netconn::FdConn>(sp[1], netconn::Addr{"udp", ""}, netconn::Addr{"udp", HostPort(ip, port)});
}

namespace {

class StackListener : public netconn::Listener {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable c;
    std::deque<int> ready;
    bool closed = false;
    tcp_pcb* pcb = nullptr;
    Stack::Impl* st = nullptr;
  };
  StackListener(std::shared_ptr<Shared> s, std::string addr) : s_(std::move(s)), addr_(std::move(addr)) {}
  ~StackListener() override { Close().IgnoreError(); }
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    std::unique_lock g(s_->m);
    while (s_->ready.empty() && !s_->closed && !ctx.IsDone()) s_->c.wait_for(g, std::chrono::milliseconds(20));
    if (!s_->ready.empty()) {
      int fd = s_->ready.front();
      s_->ready.pop_front();
      return std::unique_ptr<netconn::Conn>(
          std::make_unique<netconn::FdConn>(fd, netconn::Addr{"tcp", addr_}, netconn::Addr{"tcp", ""}));
    }
    if (ctx.IsDone()) return ctx.Err();
    return base::ErrClosed;
  }
  base::Error Close() override {
    Lock l(Core::Get().mu);
    std::lock_guard g(s_->m);
    if (s_->closed) return {};
    s_->closed = true;
    if (s_->pcb) {
      tcp_arg(s_->pcb, nullptr);
      tcp_close(s_->pcb);
      s_->pcb = nullptr;
    }
    for (int fd : s_->ready) close(fd);
    s_->ready.clear();
    s_->c.notify_all();
    return {};
  }
  netconn::Addr Addr() const override { return {"tcp", addr_}; }

 private:
  std::shared_ptr<Shared> s_;
  std::string addr_;
};

}  // namespace

base::Result<std::unique_ptr<netconn::Listener>> Stack::ListenTCP(const IPAddr& ip, uint16_t port) {
  Lock l(Core::Get().mu);
  tcp_pcb* pcb = tcp_new_ip_type(ip.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  tcp_bind_netif(pcb, &impl_->nif);
  ip_addr_t a = ToLwip(ip);
  if (tcp_bind(pcb, &a, port) != ERR_OK) {
    tcp_abort(pcb);
    return base::Errorf("listen tcp %s: address already in use", HostPort(ip, port));
  }
  auto shared = std::make_shared<StackListener::Shared>();
  shared->st = impl_.get();
  shared->pcb = tcp_listen(pcb);
  auto* holder = new std::shared_ptr<StackListener::Shared>(shared);
  tcp_arg(shared->pcb, holder);
  tcp_accept(shared->pcb, [](void* arg, tcp_pcb* npcb, err_t err) -> err_t {
    auto* h = static_cast<std::shared_ptr<StackListener::Shared>*>(arg);
    if (!h || err != ERR_OK || !npcb) return ERR_VAL;
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      tcp_abort(npcb);
      return ERR_ABRT;
    }
    fcntl(sp[0], F_SETFL, O_NONBLOCK);
    auto* b = new TcpBridge((*h)->st, npcb, sp[0]);
    g_aborted = false;
    b->Pump();
    if (g_aborted) {
      close(sp[1]);
      return ERR_ABRT;
    }
    std::lock_guard g((*h)->m);
    (*h)->ready.push_back(sp[1]);
    (*h)->c.notify_all();
    return ERR_OK;
  });
  impl_->closers.push_back([shared, holder] {
    StackListener tmp(shared, "");
    tmp.Close().IgnoreError();
    delete holder;
  });
  return std::unique_ptr<netconn::Listener>(std::make_unique<StackListener>(shared, HostPort(ip, port)));
}

base::Error Stack::ServeUDP(uint16_t port, UDPHandler fn) {
  Lock l(Core::Get().mu);
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return base::Error::New("out of memory");
  // Every link serves the same port on its own interface.
  ip_set_option(pcb, SOF_BROADCAST | SOF_REUSEADDR);
  udp_bind_netif(pcb, &impl_->nif);
  if (udp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
    udp_remove(pcb);
    return base::Errorf("bind udp port %d: address in use", port);
  }
  auto* h = new UDPHandler(std::move(fn));
  udp_recv(pcb, [](void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t sport) {
    auto* h = static_cast<UDPHandler*>(arg);
    std::vector<uint8_t> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    pbuf_free(p);
    netutil::IPv4 from{};
    std::memcpy(from.data(), &ip_2_ip4(addr)->addr, 4);
    UDPSend send = [pcb](const netutil::IPv4& to, uint16_t tport, std::span<const uint8_t> bytes) {
      pbuf* q = pbuf_alloc(PBUF_TRANSPORT, uint16_t(bytes.size()), PBUF_RAM);
      if (!q) return false;
      std::memcpy(q->payload, bytes.data(), bytes.size());
      ip_addr_t dst;
      IP_ADDR4(&dst, to[0], to[1], to[2], to[3]);
      err_t err = udp_sendto(pcb, q, &dst, tport);
      pbuf_free(q);
      return err == ERR_OK;
    };
    (*h)(data, from, sport, send);
  }, h);
  impl_->services.push_back(pcb);
  impl_->closers.push_back([h] { delete h; });
  return {};
}

}  // namespace norvak::corehost::usernet
