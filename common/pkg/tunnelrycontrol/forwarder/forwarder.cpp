#include "common/pkg/tunnelrycontrol/forwarder/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>

#include "base/format.h"
#include "base/channel_watch.h"
#include "base/loop.h"
#include "base/periodic.h"
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socket/socket.h"
#include "platform/netconn/accept_each.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

namespace norvak::tunnelrycontrol::forwarder {

namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("forwarder"));
  return *log;
}

std::string sockaddrText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof(host));
    port = ntohs(s->sin_port);
    return base::Sprintf("%s:%d", host, port);
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof(host));
  port = ntohs(s->sin6_port);
  return base::Sprintf("[%s]:%d", host, port);
}

// Sends count datagrams, laid out in msgs, on socket fd. With `drop` a datagram the socket
// refuses or cannot take at once is dropped, else a refused send fails.
base::Error sendBatch(int fd, mmsghdr* msgs, size_t count, bool drop) {
  const int flags = MSG_NOSIGNAL | (drop ? MSG_DONTWAIT : 0);
  for (size_t at = 0; at < count;) {
    const int k = ::sendmmsg(fd, msgs + at, static_cast<unsigned>(count - at), flags);
    if (k > 0 && (drop || at + static_cast<size_t>(k) == count)) {
      at += static_cast<size_t>(k);
    } else if (k > 0) {
      // A batch cut short lost its error (a destination gone refuses with the datagram after
      // the one that found it closed): the next datagram goes alone, so a refusal that
      // stays is seen and ends the copy, as it would without batches.
      at += static_cast<size_t>(k);
      if (::sendmsg(fd, &msgs[at].msg_hdr, flags) < 0 && errno != EINTR) {
        return base::Errorf("unable to write UDP: %w", base::Errno(errno));
      }
      at++;
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else if (drop) {
      at++;  // this one is dropped; the rest are tried
    } else {
      return base::Errorf("unable to write UDP: %w", base::Errno(errno));
    }
  }
  return {};
}

void prepareBatch(iovec* d, mmsghdr* msgs, size_t count, const sockaddr_storage* to, socklen_t tolen) {
  for (size_t i = 0; i < count; i++) {
    msgs[i] = mmsghdr{.msg_hdr = {.msg_name = const_cast<sockaddr_storage*>(to), .msg_namelen = to ? tolen : 0,
                                  .msg_iov = &d[i], .msg_iovlen = 1, .msg_control = nullptr, .msg_controllen = 0,
                                  .msg_flags = 0},
                      .msg_len = 0};
  }
}

// One UDP client. Its datagrams go to its channel as records, several to a write when they
// come together. The port's receive loop writes them itself whenever the channel's credit
// takes them at once; only what must wait for credit (or for the dial) is queued, and written
// by the flow's writer on the event loop's pool, so a client whose channel takes no more never
// holds up the port. The channel's replies are sent back from the pool as they arrive, and a
// timer ends the flow when both ways were quiet for the idle time: a flow between datagrams
// holds no thread. The flow ends too when its channel fails.
struct udpFlow {
  std::string key;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
  int fd = -1;  // the port's socket
  base::Duration idle{};
  std::mutex m;
  std::deque<std::vector<char>> queue;  // records waiting for the channel, in order
  size_t queued = 0;
  bool writing = false;  // records are on their way to the channel (by the receive loop or the writer)
  bool stopping = false;
  Channel channel;
  socketforward::libproxy::UDPEncapsulator* records = nullptr;  // the channel's datagram view, once dialled
  socketforward::libproxy::UDPEncapsulator* view = nullptr;     // the same, for the replies, until released
  std::atomic<bool> done{false};
  std::atomic<int64_t> last{0};
  base::Channel<bool> writeKick{1}, replyKick{1};
  // Declared last, so that they are reset before what their callbacks use goes.
  base::LoopRegistration start;
  base::ChannelWatch writer, replies;
  base::Periodic quiet;

  ~udpFlow() { release(); }

  // Records of this client (n bytes at p): written now when nothing waits before them and the
  // credit takes them, else queued. False when they were dropped for want of room.
  bool send(const char* p, size_t n) {
    std::unique_lock lk(m);
    if (records && queue.empty() && !writing && !stopping) {
      writing = true;
      auto* view = records;
      lk.unlock();
      auto r = view->WriteRecords(p, n, false);
      lk.lock();
      writing = false;
      if (r.ok() && *r == n) {
        touch();
        return true;
      }
      // No credit, or a failed channel: the writer finds out and ends the flow.
    }
    if (!queue.empty() && queued + n > kUDPQueueBytes) return false;
    queue.emplace_back(p, p + n);
    queued += n;
    lk.unlock();
    (void)writeKick.TrySend(true);  // one waiting covers this one too
    return true;
  }

  // Dials the channel on a worker of the pool; the flow then runs from its registrations.
  void Start(const base::Context& ctx, const Forward& f) {
    start = base::EventLoop::Process().Post("udp flow", [this, ctx, &f] { dial(ctx, f); });
  }

  // Ends the flow: the port's receive loop opens a new one for this client's next datagram.
  void end() {
    Channel ch;
    {
      std::lock_guard lk(m);
      if (std::exchange(stopping, true)) return;
      records = nullptr;
      ch = channel;
    }
    done = true;
    if (ch) {
      ch->CloseRead().IgnoreError();  // ends the replies
      ch->Close().IgnoreError();      // wakes a write waiting for credit; the flow is over
    }
  }

  // Waits for the flow's callbacks to have returned; none runs again.
  void release() {
    start.Reset();
    if (view) view->OnChange({});
    quiet.Reset();
    writer.Reset();
    replies.Reset();
  }

  void touch() { last = base::Now().time_since_epoch().count(); }

 private:
  void dial(const base::Context& ctx, const Forward& f) {
    auto ch = [&] {
      base::LongWork waiting;  // for a link that is down, off the pool's bound
      return f.dialer(ctx, f.destination);
    }();
    auto* datagrams = ch.ok() ? dynamic_cast<socketforward::libproxy::UDPEncapsulator*>(ch->get()) : nullptr;
    if (!datagrams) {
      if (!ctx.IsDone()) {
        Log().Infof("Can't proxy a datagram to udp/%s: %s\n", f.destination.String(),
                    ch.ok() ? base::Error::New("not a datagram channel") : ch.error());
      }
      if (ch.ok()) (*ch)->Close().IgnoreError();  // of no use
      done = true;
      return;
    }
    {
      std::lock_guard lk(m);
      channel = *ch;
      view = datagrams;
      if (stopping) {
        channel->Close().IgnoreError();  // the port stopped meanwhile
        done = true;
        return;
      }
    }
    view->OnChange([this](uint32_t) { (void)replyKick.TrySend(true); });
    replies = base::ChannelWatch("udp replies", base::Context::Background(), {&replyKick}, [this] { return reply(); });
    {
      // From here the receive loop writes to the channel itself while nothing is queued.
      std::lock_guard lk(m);
      records = view;
    }
    writer = base::ChannelWatch("udp flow", base::Context::Background(), {&writeKick}, [this] { return write(); });
    quiet = base::Periodic("udp flow idle", idle, [this] { return checkQuiet(); });
  }

  // Writes what is queued, waiting for the channel's credit.
  base::ChannelWatch::Next write() {
    (void)writeKick.TryRecv();
    for (;;) {
      std::vector<char> d;
      {
        std::lock_guard lk(m);
        if (stopping || queue.empty() || writing) return base::ChannelWatch::kWait;
        d = std::move(queue.front());
        queue.pop_front();
        queued -= d.size();
        writing = true;
      }
      channel->SetWriteDeadline(base::Now() + idle).IgnoreError();  // channels take deadlines
      const bool failed = static_cast<bool>(!view->WriteRecords(d.data(), d.size(), true).ok());
      {
        std::lock_guard lk(m);
        writing = false;
        if (failed) records = nullptr;
      }
      if (failed) {
        end();
        return base::ChannelWatch::kWait;
      }
      touch();
    }
  }

  // Sends the replies that have come back to the client, one to a call: they are few, and
  // sent in batches they were seen to leave the first datagram of a new client of a restarted
  // server unanswered. Never waits on the port's shared socket: a reply it cannot take is
  // dropped.
  base::ChannelWatch::Next reply() {
    (void)replyKick.TryRecv();
    iovec d[1];
    mmsghdr msgs[1];
    while (!done) {
      bool waits = false;
      auto r = view->ReadDatagramsReady(d, 1, &waits);
      if (!r.ok()) {
        end();
        break;
      }
      if (waits) break;
      prepareBatch(d, msgs, *r, &addr, addrlen);
      if (sendBatch(fd, msgs, *r, true)) {
        end();
        break;
      }
      touch();
    }
    return base::ChannelWatch::kWait;
  }

  // Ends the flow once both ways were quiet for the idle time; else the pause until then.
  base::Duration checkQuiet() {
    const auto deadline = base::Time(base::Duration(last.load())) + idle;
    const auto now = base::Now();
    if (now < deadline) return deadline - now;
    if (!done) end();
    return idle;
  }
};

}  // namespace

void GrowUDPReceiveBuffer(int fd) {
  // A stock kernel caps ordinary asks at a twentieth of this (212,992 bytes); a process
  // allowed to administer the network passes the cap, others get what it allows.
  const int size = kUDPSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

base::Error SendDatagrams(socketforward::libproxy::UDPEncapsulator& from, int fd, const sockaddr_storage* to,
                          socklen_t tolen, bool drop, const std::function<void()>& sent) {
  // Replies to a port's clients go one to a call (see udpFlow::reply).
  constexpr size_t kMost = 64;
  const size_t kBatch = drop ? 1 : kMost;
  iovec d[kMost];
  mmsghdr msgs[kMost];
  for (;;) {
    auto r = from.ReadDatagrams(d, kBatch);
    if (!r.ok()) return base::Errorf("unable to read UDP: %w", r.error());
    prepareBatch(d, msgs, *r, to, tolen);
    if (auto err = sendBatch(fd, msgs, *r, drop)) return err;
    if (sent) sent();
  }
}

base::Error RunStream(const base::Context& ctx, const Forward& f, std::shared_ptr<netconn::Listener> l) {
  // The loop watches the listener, and a client's channel is opened on the worker that
  // accepted it, whose stream then moves the client's first bytes: a thread of our own that
  // accepted and handed the stream to a worker cost every new connection a second wake-up.
  // Between bursts a stream waits on the loop, holding no worker. The dial waits only while
  // the link to the VM is down, when no connection could be carried anyway. The streams end
  // with the forward.
  auto [streamsCtx, endStreams] = base::WithCancel(ctx);
  socketforward::ProxyStreams copies;
  struct stopStreams {
    base::CancelFunc& end;
    ~stopStreams() { end(); }
  } const stop{endStreams};
  base::Error err = netconn::AcceptEach(ctx, *l, [&, streamsCtx = streamsCtx](std::unique_ptr<netconn::Conn> c) {
    std::shared_ptr<netconn::Conn> client = std::move(c);
    auto ch = [&] {
      base::LongWork waiting;  // for a link that is down, off the pool's bound
      return f.dialer(streamsCtx, f.destination);
    }();
    if (!ch.ok()) {
      Log().Infof("unable to connect on %s: %s", f.destination.String(), ch.error());
      if (auto e = client->Close()) Log().Infof("unable to Close on %s: %s", client->RemoteAddr().String(), e);
      return !ctx.IsDone();
    }
    copies.Start(streamsCtx, std::move(client), std::shared_ptr<netconn::Conn>(std::move(*ch)));
    return true;
  });
  l->Close().IgnoreError();  // the forward is over
  if (ctx.IsDone()) {
    Log().Infof("removing %s", f.record.String());
    return {};
  }
  if (err) return base::Errorf("unable to accept on %s: %s", l->Addr().String(), err);
  return {};
}

base::Error RunUDP(const base::Context& ctx, const Forward& f, int fd, base::Duration idle) {
  std::map<std::string, std::shared_ptr<udpFlow>, std::less<>> flows;
  constexpr size_t head = socketforward::libproxy::kPlainDatagramHead;
  // Each datagram is received behind the record head written in front of it, right after the
  // records before it: a batch of one client is one channel write, with no copy.
  std::vector<char> buf(kUDPBatchBytes + 2 * (head + kUDPBufferSize));
  size_t start = 0, end = 0;
  udpFlow* batch = nullptr;
  auto flush = [&] {
    if (batch && end > start) batch->send(buf.data() + start, end - start);
    batch = nullptr;
    start = end;
    if (buf.size() - end < kUDPBatchBytes + head + kUDPBufferSize) start = end = 0;
  };
  base::Error result;
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof(from);
    auto n = ::recvfrom(fd, buf.data() + end + head, kUDPBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                        &fromlen);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      flush();
      pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        result = base::Errorf("stopping proxy on %v for udp/%v (%s)", f.record.OutPort, f.destination.String(),
                              base::Errno(errno));
        break;
      }
      if (ctx.IsDone()) break;
      continue;
    }
    if (n < 0) {
      result = base::Errorf("stopping proxy on %v for udp/%v (%s)", f.record.OutPort, f.destination.String(),
                            base::Errno(errno));
      break;
    }
    if (ctx.IsDone()) break;
    const size_t at = end;  // the datagram lies behind a head's room from here
    // The client's address as the kernel gave it: formatting it for each datagram would cost
    // more than the lookup.
    const std::string_view key(reinterpret_cast<const char*>(&from), fromlen);
    auto it = flows.find(key);
    if (it == flows.end() || it->second->done) {
      flush();
      // Ended flows are forgotten whenever a new one starts, so the table holds live clients.
      std::erase_if(flows, [](auto& e) { return e.second->done.load(); });
      auto flow = std::make_shared<udpFlow>();
      flow->key = sockaddrText(from);
      flow->addr = from;
      flow->addrlen = fromlen;
      flow->fd = fd;
      flow->idle = idle;
      flow->touch();
      flow->Start(ctx, f);
      it = flows.insert_or_assign(std::string(key), std::move(flow)).first;
    }
    if (it->second.get() != batch) {
      // Another client's batch goes first; this datagram starts a batch where it lies, unless
      // the buffer started over.
      flush();
      if (end != at) std::memmove(buf.data() + end + head, buf.data() + at + head, static_cast<size_t>(n));
      batch = it->second.get();
    }
    socketforward::libproxy::PutPlainDatagramHead(buf.data() + end, static_cast<size_t>(n));
    end += head + static_cast<size_t>(n);
    if (end - start >= kUDPBatchBytes) flush();
  }
  for (auto& [_, flow] : flows) flow->end();
  for (auto& [_, flow] : flows) flow->release();
  return result;
}

Forwarder::~Forwarder() {
  std::map<std::string, Running> all;
  {
    std::lock_guard lk(m_);
    all.swap(forwards_);
  }
  for (auto& [_, r] : all) r.cancel();
  for (auto& [_, r] : all) r.task->Join();
}

base::Error Forwarder::Expose(const base::Context&, const Record& rec) {
  std::lock_guard lk(m_);
  if (forwards_.contains(rec.String())) return {};
  auto f = factory_(dialer_, rec);
  if (!f.ok()) return tunnelry::NewExposeError(f.error().Message());
  auto fwd = *f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Running r{fwd, cancel, nullptr};
  r.task = std::make_unique<base::Task>("forward " + fwd->record.String(), [fwd, ctx] {
    if (auto err = fwd->run(ctx)) Log().Warnf("error running forward: %v", err);
  });
  forwards_.emplace(fwd->record.String(), std::move(r));
  return {};
}

base::Error Forwarder::Unexpose(const base::Context&, const Record& rec) {
  Running r;
  {
    std::lock_guard lk(m_);
    auto it = forwards_.find(rec.String());
    if (it == forwards_.end()) return {};
    r = std::move(it->second);
    forwards_.erase(it);
  }
  r.cancel();
  r.task->Join();
  return {};
}

base::Result<std::vector<Record>> Forwarder::ListExposed(const base::Context&) {
  std::lock_guard lk(m_);
  std::vector<Record> out;
  for (const auto& [_, r] : forwards_) out.push_back(r.forward->record);
  return out;
}

}  // namespace norvak::tunnelrycontrol::forwarder
