#include "common/pkg/tunnelrycontrol/forwarder/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>

#include "base/format.h"
#include "base/loop.h"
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

// One UDP client. Its datagrams go to its channel as records, several to a write when they
// come together. The port's receive loop writes them itself whenever the channel's credit
// takes them at once; only what must wait for credit (or for the dial) is queued for the
// flow's task, so a client whose channel takes no more never holds up the port. The task
// dials the channel, writes what is queued and ends the flow when the channel fails or both
// ways were quiet for the idle time; a second task sends the channel's replies back.
struct udpFlow {
  std::string key;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<char>> queue;  // records waiting for the channel, in order
  size_t queued = 0;
  bool writing = false;  // records are on their way to the channel (by either thread)
  bool stopping = false;
  bool replies_over = false;
  Channel channel;
  socketforward::libproxy::UDPEncapsulator* records = nullptr;  // the channel's datagram view
  std::atomic<bool> done{false};
  std::atomic<int64_t> last{0};
  base::Task task;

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
      // No credit, or a failed channel: the task finds out and ends the flow.
    }
    if (!queue.empty() && queued + n > kUDPQueueBytes) return false;
    queue.emplace_back(p, p + n);
    queued += n;
    cv.notify_one();
    return true;
  }

  void stop() {
    Channel ch;
    {
      std::lock_guard lk(m);
      stopping = true;
      ch = channel;
      cv.notify_one();
    }
    if (ch) ch->Close().IgnoreError();  // wakes a write waiting for credit
  }

  void touch() { last = base::Now().time_since_epoch().count(); }
};

void runFlow(const base::Context& ctx, const Forward& f, int fd, base::Duration idle, udpFlow& flow) {
  auto ch = f.dialer(ctx, f.destination);
  auto* view = ch.ok() ? dynamic_cast<socketforward::libproxy::UDPEncapsulator*>(ch->get()) : nullptr;
  if (!view) {
    if (!ctx.IsDone()) {
      Log().Infof("Can't proxy a datagram to udp/%s: %s\n", f.destination.String(),
                  ch.ok() ? base::Error::New("not a datagram channel") : ch.error());
    }
    if (ch.ok()) (*ch)->Close().IgnoreError();  // of no use
    flow.done = true;
    return;
  }
  Channel channel = *ch;
  {
    std::lock_guard lk(flow.m);
    flow.channel = channel;
  }
  base::Task replies("udp replies " + flow.key, [&flow, view, fd] {
    // Never blocks on the port's shared socket: a reply it cannot take is dropped.
    SendDatagrams(*view, fd, &flow.addr, flow.addrlen, true, [&flow] { flow.touch(); }).IgnoreError();  // ends the flow
    std::lock_guard lk(flow.m);
    flow.replies_over = true;
    flow.cv.notify_one();
  });
  {
    // From here the receive loop writes to the channel itself while nothing is queued.
    std::lock_guard lk(flow.m);
    flow.records = view;
  }
  for (;;) {
    std::vector<char> d;
    {
      std::unique_lock lk(flow.m);
      bool quiet = false;
      while (!flow.stopping && !flow.replies_over && (flow.queue.empty() || flow.writing) && !quiet) {
        const auto deadline = base::Time(base::Duration(flow.last.load())) + idle;
        if (base::Now() >= deadline) {
          quiet = true;
        } else {
          flow.cv.wait_until(lk, deadline);
        }
      }
      if (flow.stopping || flow.replies_over || quiet) break;
      d = std::move(flow.queue.front());
      flow.queue.pop_front();
      flow.queued -= d.size();
      flow.writing = true;
    }
    channel->SetWriteDeadline(base::Now() + idle).IgnoreError();  // channels take deadlines
    const bool failed = static_cast<bool>(!view->WriteRecords(d.data(), d.size(), true).ok());
    {
      std::lock_guard lk(flow.m);
      flow.writing = false;
      if (failed) flow.records = nullptr;
    }
    if (failed) break;
    flow.touch();
  }
  {
    std::lock_guard lk(flow.m);
    flow.records = nullptr;
  }
  // From here the port's receive loop opens a new flow for this client's next datagram.
  flow.done = true;
  channel->CloseRead().IgnoreError();  // ends the replies task
  channel->Close().IgnoreError();      // the flow is over
  replies.Join();
}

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
  // Replies to a port's clients go one to a call: they are few, and sent in batches they were
  // seen to leave the first datagram of a new client of a restarted server unanswered.
  constexpr size_t kMost = 64;
  const size_t kBatch = drop ? 1 : kMost;
  iovec d[kMost];
  mmsghdr msgs[kMost];
  const int flags = MSG_NOSIGNAL | (drop ? MSG_DONTWAIT : 0);
  for (;;) {
    auto r = from.ReadDatagrams(d, kBatch);
    if (!r.ok()) return base::Errorf("unable to read UDP: %w", r.error());
    const size_t count = *r;
    for (size_t i = 0; i < count; i++) {
      msgs[i] = mmsghdr{.msg_hdr = {.msg_name = const_cast<sockaddr_storage*>(to), .msg_namelen = to ? tolen : 0,
                                    .msg_iov = &d[i], .msg_iovlen = 1, .msg_control = nullptr, .msg_controllen = 0,
                                    .msg_flags = 0},
                        .msg_len = 0};
    }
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
      std::erase_if(flows, [](auto& e) {
        if (!e.second->done) return false;
        e.second->task.Join();
        return true;
      });
      auto flow = std::make_shared<udpFlow>();
      flow->key = sockaddrText(from);
      flow->addr = from;
      flow->addrlen = fromlen;
      flow->touch();
      flow->task = base::Task("udp flow " + flow->key, [&ctx, &f, fd, idle, flow = flow.get()] {
        runFlow(ctx, f, fd, idle, *flow);
      });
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
  for (auto& [_, flow] : flows) flow->stop();
  for (auto& [_, flow] : flows) flow->task.Join();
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
