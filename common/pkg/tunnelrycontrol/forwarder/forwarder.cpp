#include "common/pkg/tunnelrycontrol/forwarder/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <list>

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

// One UDP client: its channel, and the task that sends the channel's replies back.
struct udpClient {
  Channel channel;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
  std::atomic<int64_t> last_write{0};
  std::atomic<bool> done{false};
  base::Task replies;
};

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
      auto ch = f.dialer(f.destination);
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
  std::mutex m;
  std::map<std::string, std::shared_ptr<udpClient>> clients;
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
    auto key = sockaddrText(from);
    std::shared_ptr<udpClient> client;
    {
      std::lock_guard lk(m);
      auto it = clients.find(key);
      if (it != clients.end() && !it->second->done) client = it->second;
    }
    if (!client) {
      auto ch = f.dialer(f.destination);
      if (!ch.ok()) {
        Log().Infof("Can't proxy a datagram to udp/%s: %s\n", f.destination.String(), ch.error());
        continue;
      }
      client = std::make_shared<udpClient>();
      client->channel = *ch;
      client->addr = from;
      client->addrlen = fromlen;
      client->last_write = base::Now().time_since_epoch().count();
      client->replies = base::Task("udp replies " + key, [client, fd, idle] {
        std::vector<char> rbuf(kUDPBufferSize);
        for (;;) {
          client->channel->SetReadDeadline(base::Now() + idle).IgnoreError();  // channels take deadlines
          auto r = client->channel->Read(rbuf.data(), rbuf.size());
          if (r.err) {
            auto since = base::Now().time_since_epoch().count() - client->last_write.load();
            if (netconn::IsTimeout(r.err) || base::Is(r.err, socketforward::libproxy::ErrTimeout)) {
              if (since < idle.count()) continue;
            }
            break;
          }
          ::sendto(fd, rbuf.data(), r.n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&client->addr),
                   client->addrlen);
        }
        client->done = true;
        client->channel->Close().IgnoreError();  // the client is forgotten
      });
      std::lock_guard lk(m);
      if (auto it = clients.find(key); it != clients.end()) it->second->replies.Join();
      clients[key] = client;
    }
    client->channel->SetWriteDeadline(base::Now() + idle).IgnoreError();  // channels take deadlines
    client->last_write = base::Now().time_since_epoch().count();
    auto w = client->channel->Write(buf.data(), static_cast<size_t>(n));
    if (w.err) {
      result = base::Errorf("stopping proxy on %v for udp/%v (%s)", f.record.OutPort, f.destination.String(), w.err);
      break;
    }
  }
  std::lock_guard lk(m);
  for (auto& [_, c] : clients) c->channel->Close().IgnoreError();  // the proxy is over
  for (auto& [_, c] : clients) c->replies.Join();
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
