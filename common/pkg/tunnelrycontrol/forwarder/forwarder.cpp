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
#include "base/no_destructor.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/session.h"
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

// One UDP client. Its task dials the channel, writes the queued datagrams to it and ends the
// flow when the channel fails or both ways were quiet for the idle time; a second task sends
// the channel's replies back to the client.
struct udpFlow {
  std::string key;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<char>> queue;
  size_t queued = 0;
  bool stopping = false;
  bool replies_over = false;
  Channel channel;
  std::atomic<bool> done{false};
  std::atomic<int64_t> last{0};
  base::Task task;

  // False when the datagram was dropped for want of room.
  bool push(const char* p, size_t n) {
    std::lock_guard lk(m);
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
  if (!ch.ok()) {
    if (!ctx.IsDone()) Log().Infof("Can't proxy a datagram to udp/%s: %s\n", f.destination.String(), ch.error());
    flow.done = true;
    return;
  }
  Channel channel = *ch;
  {
    std::lock_guard lk(flow.m);
    flow.channel = channel;
  }
  base::Task replies("udp replies " + flow.key, [&flow, channel, fd] {
    std::vector<char> buf(kUDPBufferSize);
    for (;;) {
      auto r = channel->Read(buf.data(), buf.size());
      if (r.err) break;
      flow.touch();
      // Never blocks on the port's shared socket: a reply it cannot take is dropped.
      ::sendto(fd, buf.data(), r.n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&flow.addr),
               flow.addrlen);
    }
    std::lock_guard lk(flow.m);
    flow.replies_over = true;
    flow.cv.notify_one();
  });
  for (;;) {
    std::vector<char> d;
    {
      std::unique_lock lk(flow.m);
      bool quiet = false;
      while (!flow.stopping && !flow.replies_over && flow.queue.empty() && !quiet) {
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
    }
    channel->SetWriteDeadline(base::Now() + idle).IgnoreError();  // channels take deadlines
    if (channel->Write(d.data(), d.size()).err) break;
    flow.touch();
  }
  // From here the port's receive loop opens a new flow for this client's next datagram.
  flow.done = true;
  channel->CloseRead().IgnoreError();  // ends the replies task
  channel->Close().IgnoreError();      // the flow is over
  replies.Join();
}

}  // namespace

base::Error RunStream(const base::Context& ctx, const Forward& f, std::shared_ptr<netconn::Listener> l) {
  base::TaskGroup copies(ctx);
  for (;;) {
    auto c = socket::AcceptWithContext(ctx, *l);
    if (!c.ok()) {
      if (ctx.IsDone()) {
        Log().Infof("removing %s", f.record.String());
        l->Close().IgnoreError();  // the forward is over
        return {};
      }
      l->Close().IgnoreError();  // the forward is over
      return base::Errorf("unable to accept on %s: %s", l->Addr().String(), c.error());
    }
    std::shared_ptr<netconn::Conn> client = std::move(*c);
    copies.Go("forward " + f.record.String(), [&f, client](const base::Context& cctx) {
      auto ch = f.dialer(cctx, f.destination);
      if (!ch.ok()) {
        Log().Infof("unable to connect on %s: %s", f.destination.String(), ch.error());
        if (auto err = client->Close()) Log().Infof("unable to Close on %s: %s", client->RemoteAddr().String(), err);
        return;
      }
      auto remote = socketforward::WrapChannel(*ch);
      socketforward::ProxyStream(cctx, *client, *remote);
    });
  }
}

base::Error RunUDP(const base::Context& ctx, const Forward& f, int fd, base::Duration idle) {
  std::map<std::string, std::shared_ptr<udpFlow>, std::less<>> flows;
  std::vector<char> buf(kUDPBufferSize);
  base::Error result;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      result = base::Errorf("stopping proxy on %v for udp/%v (%s)", f.record.OutPort, f.destination.String(),
                            base::Errno(errno));
      break;
    }
    if (ctx.IsDone()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromlen = sizeof(from);
    auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result = base::Errorf("stopping proxy on %v for udp/%v (%s)", f.record.OutPort, f.destination.String(),
                            base::Errno(errno));
      break;
    }
    // The client's address as the kernel gave it: formatting it for each datagram would cost
    // more than the lookup.
    const std::string_view key(reinterpret_cast<const char*>(&from), fromlen);
    auto it = flows.find(key);
    if (it == flows.end() || it->second->done) {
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
    it->second->push(buf.data(), static_cast<size_t>(n));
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
