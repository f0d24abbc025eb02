#include "common/cmd/corehost/internal/usernet/stack_core.h"

#include <arpa/inet.h>

#include "base/format.h"

namespace norvak::corehost::usernet {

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

thread_local bool g_aborted = false;

// ---- open connection table ----

std::mutex g_open_mu;
std::map<std::string, OpenTCPConnection>& OpenTable() {
  static base::NoDestructor<std::map<std::string, OpenTCPConnection>> t;
  return *t;
}
size_t AddOpen(const std::string& text, const OpenTCPConnection& c) {
  std::lock_guard l(g_open_mu);
  OpenTable()[text] = c;
  return OpenTable().size();
}
size_t RemoveOpen(const std::string& text) {
  std::lock_guard l(g_open_mu);
  OpenTable().erase(text);
  return OpenTable().size();
}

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
    // A round handler that a handler removes misses its round's end: it ends its round itself.
    for (auto* r : rounds_) r->BeginRound();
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
    for (auto* r : rounds_) r->EndRound();
    uint32_t sleep = sys_timeouts_sleeptime();
    timeout = sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : int(std::min<uint32_t>(sleep, 1000));
  }
}

}  // namespace norvak::corehost::usernet
