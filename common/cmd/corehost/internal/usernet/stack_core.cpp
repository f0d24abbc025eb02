#include "common/cmd/corehost/internal/usernet/stack_core.h"

#include <arpa/inet.h>

#include <memory>

#include "base/format.h"
#include "platform/netconn/linger.h"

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

void Core::StartRounds() {
  // One exchange decides: a job that ends between a look and a store would leave the look
  // unanswered and the core without a job for good.
  Job state = job_.load();
  while (!job_.compare_exchange_weak(state, state == Job::kIdle ? Job::kRunning : Job::kLookAgain)) {
  }
  if (state != Job::kIdle) return;
  // The job before has set kIdle as its last step, but its worker may not have let it go yet,
  // and the loop thread must not wait for a worker: the new job joins it first.
  auto before = std::make_shared<base::PoolJob>(std::move(roundsJob_));
  roundsJob_ = base::PoolJob("usernet core", [this, before] {
    before->Join();
    Rounds();
  });
}

void Core::Rounds() {
  for (;;) {
    epoll_event evs[64];
    // The job waits a moment for the next events before it ends: a core handed from the loop to
    // a worker for each exchange of a busy VM would pay that wake and hand-over every time.
    const int n = epoll_wait(ep_, evs, 64, static_cast<int>(netconn::kParkLinger.count()));
    if (n > 0) {
      Round(evs, n);
      continue;
    }
    // Events that came since the last look are reported to the loop as new, and it has said so.
    Job state = Job::kRunning;
    if (job_.compare_exchange_strong(state, Job::kIdle)) return;
    job_.store(Job::kRunning);  // only this job leaves kLookAgain
  }
}

thread_local int g_coreHeld = 0;

void Core::Round(const epoll_event* evs, int n) {
  Lock l(mu);
  RunRound([&] {
    for (int i = 0; i < n; i++) {
      const uint64_t id = evs[i].data.u64;
      if (id == kWakeId || id == kTimerId) {
        uint64_t v;
        ssize_t r = read(id == kWakeId ? wake_ : timer_, &v, sizeof v);
        (void)r;
        if (id == kTimerId) timerDue_ = {};
        continue;
      }
      auto it = handlers_.find(id);
      if (it != handlers_.end()) it->second->OnEvents(evs[i].events);
    }
  });
}

bool Core::TryRound(const std::function<void()>& work) {
  if (g_coreHeld > 0 || !mu.try_lock()) return false;
  ++g_coreHeld;
  RunRound(work);
  --g_coreHeld;
  mu.unlock();
  return true;
}

void Core::RunRound(const std::function<void()>& work) {
  // A round handler that a handler removes misses its round's end: it ends its round itself.
  for (auto* r : rounds_) r->BeginRound();
  work();
  sys_check_timeouts();
  for (auto* s : stacks_) s->Sweep();
  for (auto* r : rounds_) r->EndRound();
  const uint32_t sleep = sys_timeouts_sleeptime();
  ArmTimer(std::chrono::milliseconds(sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : std::min<uint32_t>(sleep, 1000)));
}

void Core::ArmTimer(std::chrono::milliseconds d) {
  const auto due = std::chrono::steady_clock::now() + d;
  // A timer that fires earlier stays: its round sets the next. Most rounds come before the core's
  // next tick and so cost no system call here.
  if (timerDue_ != std::chrono::steady_clock::time_point{} && timerDue_ <= due) return;
  timerDue_ = due;
  itimerspec spec{};
  const auto ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 1);
  spec.it_value.tv_sec = ns / 1000000000;
  spec.it_value.tv_nsec = ns % 1000000000;
  timerfd_settime(timer_, 0, &spec, nullptr);
}

}  // namespace norvak::corehost::usernet
