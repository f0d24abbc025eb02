#include "common/cmd/corehost/internal/usernet/stack.h"

#include <condition_variable>
#include <deque>

#include "base/format.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/usernet/stack_bridges.h"
#include "common/cmd/corehost/internal/usernet/stack_core.h"

namespace norvak::corehost::usernet {

namespace {
struct DialState {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  err_t err = ERR_OK;
  EarlyBytes early;
};

err_t HoldEarly(void* arg, tcp_pcb*, pbuf* p, err_t err) {
  auto* h = static_cast<std::shared_ptr<DialState>*>(arg);
  if (!h || err != ERR_OK) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  (*h)->early.Take(p);
  return ERR_OK;
}
}  // namespace

void DialFailed(void* arg, err_t err) {
  auto* h = static_cast<std::shared_ptr<DialState>*>(arg);
  {
    std::lock_guard g((*h)->m);
    (*h)->done = true;
    (*h)->err = err;
  }
  (*h)->c.notify_all();
  delete h;
}

namespace {

// A connection dialled into the VM. Its writer's bytes go into the core on the writer's own
// thread whenever the core's lock is free there and then, and leave for the VM in that round: an
// upload through the socket pair cost a wake of the core's job and a copy more per burst. The
// pair carries them otherwise (the lock is held, the core has no room, or earlier bytes still
// wait in it). The writer never waits for the lock, so a thread that the core waits for (the
// link's reader) is never held up here. The other way, the VM's bytes go straight into the
// buffer of a Read that waits for them, and through the pair where none waits: a reader that
// watches the descriptor itself (PollFd, ReadNow) is never handed anything past it. Where the
// VM's link is a channel of the forwarder's, the waiting Read reads that link itself while no
// other thread does: the VM's answer then reaches it without a wake of the link's reader and a
// hand-over from there.
class DialledConn : public netconn::FdConn {
 public:
  DialledConn(int fd, netconn::Addr local, netconn::Addr remote, std::shared_ptr<BridgeRef> ref,
              std::weak_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link)
      : FdConn(fd, std::move(local), std::move(remote)), ref_(std::move(ref)), link_(std::move(link)) {}

  base::Result<size_t> Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    ssize_t taken = 0;
    if (n > 0 && !ended_.load(std::memory_order_relaxed)) {
      Core::Get().TryRound([&] {
        if (TcpBridge* b = ref_->bridge) taken = b->TakeDirect(p, n);
      });
    }
    if (taken < 0) return base::Errno(ECONNRESET);
    if (size_t(taken) == n) return n;
    auto w = FdConn::Write(p + taken, n - size_t(taken));
    if (!w.ok()) return w;
    return size_t(taken) + *w;
  }
  // Waits, when the pair is empty, where the core can hand the VM's next bytes straight into
  // buf; what it writes into the pair meanwhile (the reader's buffer was full, bytes were
  // already on their way there, the end) wakes the wait, and the pair is read again.
  base::Result<size_t> Read(void* buf, size_t n) override {
    BridgeRef& box = *ref_;
    while (true) {
      uint64_t written;
      {
        std::lock_guard l(box.m);
        written = box.written;
        if (n == 0 || box.ended || box.reader.buf) break;
      }
      auto r = FdConn::ReadNow(buf, n);
      if (r.ok() || r.error() != netconn::ErrNotReady) return r;
      std::unique_lock l(box.m);
      if (box.written != written) continue;
      if (box.ended || closed_.load()) break;
      box.reader = {static_cast<char*>(buf), n, 0, written};
      const uint64_t wakes = box.wakes;
      const int64_t dl = deadline_ns_.load();
      const auto woken = [&] { return box.wakes != wakes; };
      if (auto link = link_.lock()) {
        box.leading = link;
        l.unlock();
        link->LeadLink(
            [&] {
              std::lock_guard g(box.m);
              return woken();
            },
            dl);
        l.lock();
        box.leading.reset();
      }
      if (dl == 0) {
        box.woken.wait(l, woken);
      } else {
        box.woken.wait_until(l, base::FromUnixNano(dl), woken);
      }
      const size_t got = box.reader.got;
      box.reader = {};
      if (got > 0) return got;  // taken from the VM already: never dropped for a deadline
      // Anything else (the pair, a deadline, a close) is the pair's read to tell.
    }
    return FdConn::Read(buf, n);
  }
  base::Error SetReadDeadline(base::Time t) override {
    deadline_ns_.store(base::UnixNano(t));
    auto err = FdConn::SetReadDeadline(t);
    Wake();
    return err;
  }
  base::Error SetDeadline(base::Time t) override {
    deadline_ns_.store(base::UnixNano(t));
    auto err = FdConn::SetDeadline(t);
    Wake();
    return err;
  }
  base::Error Close() override {
    ended_.store(true);
    closed_.store(true);
    auto err = FdConn::Close();
    Wake();
    return err;
  }
  base::Error CloseWrite() override {
    ended_.store(true);
    return FdConn::CloseWrite();
  }

 private:
  void Wake() {
    std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> lead;
    {
      std::lock_guard l(ref_->m);
      ++ref_->wakes;
      lead = ref_->leading;
    }
    ref_->woken.notify_all();
    if (lead) lead->KickLinkLeader();
  }

  const std::shared_ptr<BridgeRef> ref_;
  const std::weak_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link_;  // see Stack::ReadsThrough
  std::atomic<bool> ended_{false};  // no direct write after the conn's end or its half-close
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};  // the read deadline, as FdConn keeps it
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
    impl_->Opened();
    pcb = tcp_new_ip_type(ip.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    tcp_bind_netif(pcb, &impl_->nif);
    tcp_arg(pcb, holder);
    tcp_err(pcb, &DialFailed);
    tcp_recv(pcb, &HoldEarly);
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
  EarlyBytes early = std::move(state->early);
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
  std::weak_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link = impl_->link;
  auto ref = std::make_shared<BridgeRef>();
  ref->bridge = b;
  b->ref = ref;
  b->out = std::move(early.bytes);
  b->vmEOF = early.fin;
  // Into the pair at once: no round of the core may come before the VM's next bytes.
  if (b->Flush()) b->Pump();
  return std::unique_ptr<netconn::FdConn>(std::make_unique<DialledConn>(
      sp[1], netconn::Addr{"tcp", ""}, netconn::Addr{"tcp", HostPort(ip, port)}, std::move(ref), std::move(link)));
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
