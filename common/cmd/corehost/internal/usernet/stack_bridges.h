// The bridges between the core's pcbs and host descriptors, and a SYN from the VM waiting for
// its host dial.
#pragma once

#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/cmd/corehost/internal/usernet/stack_core.h"
#include "common/pkg/socketforward/libproxy/conn.h"

namespace norvak::corehost::usernet {

// ---- TCP: a pcb of the core joined to a host descriptor ----

// What the VM sends a dial between the handshake and its bridge's making (a server that speaks
// first), kept for the bridge: the core's default would drop the bytes and close on a FIN. A
// dialler that runs late may find far more here than a chain of the core's buffers can count in
// its 16-bit length, so the bytes are gathered as they come. Under the core lock.
struct EarlyBytes {
  std::string bytes;
  bool fin = false;

  // Takes p (none: the VM's FIN).
  void Take(pbuf* p) {
    if (!p) {
      fin = true;
      return;
    }
    for (const pbuf* q = p; q; q = q->next) bytes.append(static_cast<const char*>(q->payload), q->len);
    pbuf_free(p);
  }
};

struct TcpBridge;
// How a connection dialled into the VM reaches its bridge from the writer's thread, under the
// core lock: empty once the bridge has ended. And the other way, under its own lock, a reader of
// the connection waiting in its Read, whose buffer the core fills with the VM's bytes itself:
// they skip the socket pair (a write, a wake of the descriptor and a read). The core only hands
// bytes over while nothing it wrote into the pair still waits there, which `written` tells: it
// counts every write into the pair, and the reader notes it before it found the pair empty.
struct BridgeRef {
  TcpBridge* bridge = nullptr;

  std::mutex m;
  std::condition_variable woken;
  uint64_t written = 0;  // the core's writes into the pair, and its shutdown or close of it
  uint64_t wakes = 0;    // anything a waiting reader has to look at again for
  bool ended = false;    // the bridge is gone: the pair alone tells the rest
  struct Reader {
    char* buf = nullptr;  // none: no reader waits
    size_t cap = 0;
    size_t got = 0;
    uint64_t written = 0;  // as the reader found the pair empty
  } reader;
  // The VM's link, while the waiting reader reads it itself rather than the condition: a wake
  // from any other thread kicks it too.
  std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> leading;

  // The core wrote into the pair (or ended it): a waiting reader looks at it again.
  void Wrote(bool end = false) {
    std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> lead;
    {
      std::lock_guard l(m);
      ++written;
      ++wakes;
      if (end) ended = true;
      if (leading) lead = leading;
    }
    woken.notify_all();
    if (lead) lead->KickLinkLeader();
  }
  // Gives a waiting reader what it has room for, from p; how many bytes it took.
  size_t HandOver(const char* p, size_t n) {
    size_t k = 0;
    std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> lead;
    {
      std::lock_guard l(m);
      if (!reader.buf || reader.got > 0 || reader.written != written) return 0;
      k = std::min(n, reader.cap);
      std::memcpy(reader.buf, p, k);
      reader.got = k;
      ++wakes;
      if (leading) lead = leading;
    }
    woken.notify_all();
    if (lead) lead->KickLinkLeader();
    return k;
  }
};

struct TcpBridge : Handler {
  Stack::Impl* st;
  tcp_pcb* pcb;
  int fd;
  uint64_t id = 0;          // the core's registration, made once fd is first waited for
  uint32_t events = 0;      // what fd is waited for
  std::string out;  // received from the VM, not yet written to fd
  size_t off = 0;
  std::string in;   // read from fd, not yet taken by the core (its queue was full)
  bool vmEOF = false;       // the VM closed its side: fd gets a half-close once pending is out
  bool hostEOF = false;     // fd ended: the VM got a FIN
  bool fdShut = false;
  std::optional<OpenTCPConnection> open;
  std::string openText;  // open's text form
  int64_t moved = 0;
  std::shared_ptr<BridgeRef> ref;  // a dial's, for its writer

  // The first Pump, which every creator runs at once, says what fd is waited for: a host that
  // has already answered, or ended, costs the event task nothing.
  TcpBridge(Stack::Impl* s, tcp_pcb* p, int f) : st(s), pcb(p), fd(f) {
    st->tcp.push_back(this);
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TcpBridge::Recv);
    tcp_sent(pcb, &TcpBridge::Sent);
    tcp_err(pcb, &TcpBridge::Err);
    tcp_nagle_disable(pcb);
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
    if (ref) {
      ref->bridge = nullptr;
      ref->Wrote(true);
    }
    std::erase(st->dirty, this);
    if (id) Core::Get().Unwatch(fd, id);
    st->CloseHost(fd);
    std::erase(st->tcp, this);
    if (open) {
      size_t left = RemoveOpen(openText);
      st->Infof("%s: close with %d bytes transferred (%d remaining in-progress TCP connections)", openText, moved, left);
    }
    delete this;
  }

  void SetEvents(uint32_t e) {
    if (e == events) return;
    events = e;
    if (!id) {
      id = Core::Get().Watch(fd, e, this);
    } else {
      Core::Get().Modify(fd, id, e);
    }
  }

  // Writes what the VM sent to fd; false when the bridge ended. The VM's window opens only as
  // the host takes the bytes, so a slow host slows the VM down instead of filling memory.
  bool Flush() {
    if (ref && off < out.size()) Delivered(ref->HandOver(out.data() + off, out.size() - off));
    bool wrote = false;
    while (off < out.size()) {
      ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        Finish(true);
        return false;
      }
      wrote = true;
      Delivered(size_t(w));
    }
    if (off == out.size()) {
      out.clear();
      off = 0;
    }
    bool pendingOut = off < out.size();
    if (!pendingOut && vmEOF && !fdShut) {
      shutdown(fd, SHUT_WR);
      fdShut = true;
      wrote = true;
    }
    if (wrote && ref) ref->Wrote();
    if (vmEOF && hostEOF && !pendingOut) {
      Finish(false);
      return false;
    }
    uint32_t want = hostEOF ? 0 : (events & EPOLLIN);
    if (pendingOut) want |= EPOLLOUT;
    SetEvents(want);
    return true;
  }

  // n bytes of `out` reached the host: the VM may send as many more.
  void Delivered(size_t n) {
    off += n;
    moved += int64_t(n);
    while (n > 0) {
      const uint16_t step = uint16_t(std::min<size_t>(n, 0xffff));
      tcp_recved(pcb, step);
      n -= step;
    }
  }

  // What one write to the core may carry now: within its send buffer, within the places left
  // in its segment queue (one per segment, one more for a partly filled last), and within the
  // 16-bit length a write takes.
  size_t Room() const {
    const size_t queued = tcp_sndqueuelen(pcb);
    if (queued + 2 >= TCP_SND_QUEUELEN) return 0;
    const size_t segment = std::max<size_t>(tcp_mss(pcb), 536);
    return std::min({size_t(tcp_sndbuf(pcb)), (TCP_SND_QUEUELEN - queued - 2) * segment, size_t(0xffff)});
  }

  // Small reads each sent at once take a place each in the segment queue until the VM
  // acknowledges them, so a stream of small host writes to a VM that is behind on its
  // acknowledgements fills the queue with tiny segments. While it is well behind, a partly
  // filled segment waits for the next reads to fill it (the acknowledgements, certain to come
  // with so much unacknowledged, send every full one); once it has caught up, every read goes
  // at once again, so a reply waits for nothing.
  void Coalesce() {
    if (pcb->unacked != nullptr && tcp_sndqueuelen(pcb) >= kLaggingSegments) {
      tcp_nagle_enable(pcb);
    } else {
      tcp_nagle_disable(pcb);
    }
  }
  static constexpr size_t kLaggingSegments = 64;

  // Hands bytes to the core. Bytes it has no place for now stay in `in` for the next call (the
  // core takes a write whole or not at all): once read from fd they exist nowhere else. False
  // when the bridge ended.
  enum class Taken { All, Later, Ended };
  Taken Write(const char* p, size_t n) {
    const err_t e = tcp_write(pcb, p, uint16_t(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      if (p != in.data()) in.assign(p, n);
      return Taken::Later;
    }
    if (e != ERR_OK) {
      Finish(true);
      return Taken::Ended;
    }
    moved += int64_t(n);
    if (p == in.data()) in.clear();
    return Taken::All;
  }

  // The dialler's bytes taken on its own thread, as far as the core has room now, unless bytes
  // written into fd before (by any means) still wait there: those go first, through Pump. How
  // many were taken; -1 when the bridge ended (the bridge is gone then).
  ssize_t TakeDirect(const char* p, size_t n) {
    if (hostEOF || !in.empty()) return 0;
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued > 0) return 0;
    size_t done = 0;
    while (done < n) {
      const size_t room = Room();
      if (room == 0) break;
      const size_t take = std::min(room, n - done);
      const Taken t = Write(p + done, take);
      if (t == Taken::Ended) return -1;
      done += take;  // held in `in` when Later: Sent writes it once the VM acknowledges
      if (t == Taken::Later) break;
    }
    if (done > 0) {
      Coalesce();
      tcp_output(pcb);
    }
    return ssize_t(done);
  }

  // Reads fd into the VM's send buffer as far as it has room.
  void Pump() {
    char buf[0xffff];
    bool wrote = false;
    if (!in.empty()) {
      const Taken t = Write(in.data(), in.size());
      if (t == Taken::Ended) return;
      wrote = t == Taken::All;
    }
    while (!hostEOF && in.empty()) {
      const size_t room = Room();
      if (room == 0) break;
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
      const Taken t = Write(buf, size_t(r));
      if (t == Taken::Ended) return;
      if (t == Taken::Later) break;
      wrote = true;
    }
    Coalesce();
    if (wrote || hostEOF) tcp_output(pcb);
    bool pendingOut = off < out.size();
    uint32_t want = pendingOut ? uint32_t(EPOLLOUT) : 0u;
    if (!hostEOF && in.empty() && Room() > 0) want |= EPOLLIN;
    if (vmEOF && hostEOF && !pendingOut) {
      Finish(false);
      return;
    }
    SetEvents(want);
  }

  void OnEvents(uint32_t ev) override {
    // A hang-up or an error is reported even while nothing is waited for, and reported again
    // at every wait: with nothing to do about it now (fd ended, or the VM's window is full), fd
    // leaves the event task until there is, when its next read or write meets the error.
    if (!events && (ev & (EPOLLHUP | EPOLLERR))) {
      Core::Get().Unwatch(fd, id);
      id = 0;
      return;
    }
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
    if (!b) return ERR_OK;
    // Bytes held back wait for no event of fd (the host may have written its last ones): they
    // go as soon as the VM's acknowledgements free places.
    if (!b->in.empty()) {
      g_aborted = false;
      b->Pump();
      return g_aborted ? ERR_ABRT : ERR_OK;
    }
    // The core sends after this: a held partial segment goes once the VM has caught up.
    b->Coalesce();
    if (!b->hostEOF && !(b->events & EPOLLIN)) b->SetEvents(b->events | EPOLLIN);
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
  std::optional<Flow> flow;  // a forwarded flow's, as the VM sends it
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

  UdpBridge(Stack::Impl* s, udp_pcb* p, int f, bool idle) : st(s), pcb(p), fd(f), idles(idle) {
    st->udp.push_back(this);
    udp_recv(pcb, &UdpBridge::Recv, this);
    id = Core::Get().Watch(fd, EPOLLIN, this);
  }
  // A forwarded flow: its datagrams from the VM reach it without the core.
  UdpBridge(Stack::Impl* s, udp_pcb* p, int f, const Flow& fl) : UdpBridge(s, p, f, true) {
    flow = fl;
    st->udpFlows[fl] = this;
  }
  // Removes the flow's endpoint too, so that the flow's next datagram starts a fresh one.
  void Finish() {
    udp_recv(pcb, nullptr, nullptr);
    udp_remove(pcb);
    Core::Get().Unwatch(fd, id);
    close(fd);
    std::erase(st->udp, this);
    if (flow) st->udpFlows.erase(*flow);
    delete this;
  }
  // One datagram of the VM's to the host.
  void ToHost(const void* data, size_t n) {
    last = std::chrono::steady_clock::now();
    ssize_t w = send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)w;  // a datagram that does not fit is dropped, as on a real link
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
    // A datagram in one buffer is sent from it; a chain is gathered into one datagram first.
    char buf[65536];
    const char* data = static_cast<const char*>(p->payload);
    size_t n = p->len;
    if (p->len != p->tot_len) {
      n = pbuf_copy_partial(p, buf, uint16_t(sizeof buf - 1), 0);
      data = buf;
    }
    b->ToHost(data, n);
    pbuf_free(p);
  }
};

// ---- a SYN from the VM waiting for its host dial ----

struct PendingSyn : Handler {
  Stack::Impl* st;
  pbuf* syn;
  bool v6;
  Flow flow;
  uint32_t seq;
  int fd = -1;
  uint64_t id = 0;
  OpenTCPConnection rec;
  std::string text;       // rec's text form
  tcp_pcb* pcb = nullptr;  // the core's half-open connection, once it answered the SYN

  void Fail(const std::string& why) {
    st->Infof("%s: dial failed: %v", text, why);
    st->Reset(flow.src, flow.sport, flow.dst, flow.dport, seq, v6);
    Drop();
  }
  void Drop() {
    if (id) Core::Get().Unwatch(fd, id);
    if (fd >= 0) close(fd);
    if (syn) pbuf_free(syn);
    st->pending.erase(flow);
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
  // The host side answers: the SYN goes to the core, whose listener of the link answers it
  // with the SYN-ACK.
  void Connected() {
    size_t n = AddOpen(text, rec);
    st->Infof("%s: dial succeeded (%d in-progress TCP connections)", text, n);
    st->pending.erase(flow);
    st->accepting[flow] = this;
    pbuf* p = syn;
    syn = nullptr;
    // The core may end this attempt before the call returns (Abandoned): only copies are used
    // after it.
    Stack::Impl* s = st;
    const Flow f = flow;
    if (v6) {
      ip6_input(p, &s->nif);
    } else {
      ip4_input(p, &s->nif);
    }
    auto it = s->accepting.find(f);
    if (it != s->accepting.end() && !it->second->pcb) {
      PendingSyn* ps = it->second;
      log().Warnf("TCP: CreateEndpoint() = %v %v", "out of memory", ps->text);
      s->accepting.erase(it);
      RemoveOpen(ps->text);
      s->CloseHost(ps->fd);
      delete ps;
    }
  }

  // Ends an attempt the core answered but the VM never completed, or that the link's end
  // cuts: its host connection closes as any other forwarded one.
  void Close() {
    if (pcb) tcp_ext_arg_set(pcb, Core::Get().synArg, nullptr);
    if (fd >= 0) st->CloseHost(fd);
    size_t left = RemoveOpen(text);
    st->Infof("%s: close with %d bytes transferred (%d remaining in-progress TCP connections)", text, 0, left);
    st->accepting.erase(flow);
    delete this;
  }

  // The core answers a SYN of `accepting` on the link's listener: its new pcb is tied to the
  // attempt, so that the attempt ends with it if the VM resets it or never acknowledges.
  static err_t PassiveOpen(u8_t id, tcp_pcb_listen* lpcb, tcp_pcb* npcb) {
    auto* st = static_cast<Stack::Impl*>(lpcb->callback_arg);
    if (!st) return ERR_VAL;
    auto it = st->accepting.find(Flow{FromLwip(npcb->remote_ip), FromLwip(npcb->local_ip), npcb->remote_port,
                                      npcb->local_port});
    if (it == st->accepting.end() || it->second->pcb) return ERR_VAL;
    it->second->pcb = npcb;
    tcp_ext_arg_set_callbacks(npcb, id, &kHalfOpen);
    tcp_ext_arg_set(npcb, id, it->second);
    return ERR_OK;
  }
  static void Abandoned(u8_t, void* data) {
    auto* ps = static_cast<PendingSyn*>(data);
    if (!ps) return;  // accepted, or ended with its link
    ps->pcb = nullptr;  // being freed by the core
    ps->Close();
  }
  static constexpr tcp_ext_arg_callbacks kListener{nullptr, &PendingSyn::PassiveOpen};
  static constexpr tcp_ext_arg_callbacks kHalfOpen{&PendingSyn::Abandoned, nullptr};

  // The VM acknowledged the SYN-ACK: the attempt becomes a bridge.
  static err_t Accept(void* arg, tcp_pcb* npcb, err_t err) {
    auto* st = static_cast<Stack::Impl*>(arg);
    if (err != ERR_OK || !npcb) return ERR_VAL;
    const uint8_t slot = Core::Get().synArg;
    auto* ps = static_cast<PendingSyn*>(tcp_ext_arg_get(npcb, slot));
    if (!st || !ps) {
      tcp_abort(npcb);
      return ERR_ABRT;
    }
    tcp_ext_arg_set(npcb, slot, nullptr);
    st->accepting.erase(ps->flow);
    auto* b = new TcpBridge(st, npcb, ps->fd);
    b->open = ps->rec;
    b->openText = std::move(ps->text);
    ps->fd = -1;
    delete ps;
    g_aborted = false;
    b->Pump();
    return g_aborted ? ERR_ABRT : ERR_OK;
  }
};

}  // namespace norvak::corehost::usernet
