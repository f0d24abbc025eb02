// What the parts of a link's gateway stack share: the one TCP/IP core with its lock and its
// rounds on the event loop, the address conversions, the open connection table and the per-link
// state.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "base/loop.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/usernet/stack.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/netutil/tcpsegments.h"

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

const logger::ComponentLogger& log();

// ---- addresses ----

ip_addr_t ToLwip(const IPAddr& a);
IPAddr FromLwip(const ip_addr_t& a);
sockaddr_storage ToSockaddr(const IPAddr& a, uint16_t port, socklen_t* len);

// ---- the shared core: one lock for every call into the TCP/IP code, one round at a time ----
//
// The core's descriptors (the links, the host sockets, the dials under way, its wake and its
// timer) form one epoll set, and the process's event loop watches that set: a round takes every
// event that is ready, then the core's timers, so that what one round causes (the frames it
// sends the VM) leaves together, without a thread of the core's own waiting. The rounds run as
// a job that gets a worker whatever the pool's bound: the pool's workers may all be waiting for
// the core (a link's writer, a dial), and the core must still answer the VM.

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs in a round, with the core lock held.
  virtual void OnEvents(uint32_t events) = 0;
};

// Told of each round: its events, then its timers. Both run with the core lock held; a round's
// work can be gathered between them (the frames it sends out).
class RoundHandler {
 public:
  virtual ~RoundHandler() = default;
  virtual void BeginRound() = 0;
  virtual void EndRound() = 0;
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
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    for (auto [fd, id] : {std::pair{wake_, kWakeId}, std::pair{timer_, kTimerId}}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    synArg = tcp_ext_arg_alloc_id();
    {
      std::lock_guard<std::recursive_mutex> l(mu);
      ArmTimer(std::chrono::milliseconds(100));
    }
    // The loop thread only starts the job: a round may wait for the lock or for a write to a link.
    watch_ = base::EventLoop::Process().WatchFdEdges("usernet core", ep_, base::kLoopReadable,
                                                     [this](uint32_t) { StartRounds(); });
  }

  std::recursive_mutex mu;
  // The slot of a half-open connection's pcb that names the SYN it answers.
  uint8_t synArg = 0;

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

  // With the core lock held; never from a round's own Begin or End.
  void AddRound(RoundHandler* r) { rounds_.push_back(r); }
  void RemoveRound(RoundHandler* r) { std::erase(rounds_, r); }

  void AddStack(Stack::Impl* s) { stacks_.push_back(s); }
  void RemoveStack(Stack::Impl* s) { std::erase(stacks_, s); }

  // A round whose events are what work finds, run on the caller's thread when the core's lock is
  // free there and then: false, with nothing run, when it is held (by any thread, this one too).
  // The link's reader hands the VM's frames over so without waking the core's job.
  bool TryRound(const std::function<void()>& work);

 private:
  static int Input4(pbuf* p, struct netif* inp);
  static int Input6(pbuf* p, struct netif* inp);
  static const ip4_addr_t* Gateway4(struct netif* n, const ip4_addr_t* dest);
  static const ip6_addr_t* Gateway6(struct netif* n, const ip6_addr_t* dest);

  static constexpr uint64_t kWakeId = 0, kTimerId = 1;
  // On the loop thread, each time new events come to the set: the job of the rounds, unless one
  // runs, which is then told to look again before it ends.
  void StartRounds();
  // The rounds of one job, until the set has stayed empty a moment: the loop reports only what
  // is new, so what a round leaves (a link's frames past one call's reads) is taken here.
  void Rounds();
  // One round over the n events taken from the set.
  void Round(const epoll_event* evs, int n);
  // With the core lock held: the round's handlers told, work, the core's timers and sweeps.
  void RunRound(const std::function<void()>& work);
  // With the core lock held: the timer fires within d, or earlier when it is set to.
  void ArmTimer(std::chrono::milliseconds d);

  int ep_ = -1, wake_ = -1, timer_ = -1;
  uint64_t next_ = kTimerId;
  std::unordered_map<uint64_t, Handler*> handlers_;
  std::vector<Stack::Impl*> stacks_;
  std::vector<RoundHandler*> rounds_;
  // When the timer fires; the zero time while it is not set.
  std::chrono::steady_clock::time_point timerDue_{};
  base::LoopRegistration watch_;
  base::PoolJob roundsJob_;  // on the loop thread
  enum class Job { kIdle, kRunning, kLookAgain };
  std::atomic<Job> job_{Job::kIdle};
};

// The core's lock, counted per thread: a thread that holds it (a dial, a round, a writer leading
// the link from within one) never starts a round of its own inside that work (Core::TryRound).
extern thread_local int g_coreHeld;
class Lock {
 public:
  explicit Lock(std::recursive_mutex& m) : m_(m) {
    m_.lock();
    ++g_coreHeld;
  }
  ~Lock() {
    --g_coreHeld;
    m_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::recursive_mutex& m_;
};

std::string ErrText(err_t err);
// The error callback of a connection being dialled: it ends the dialler's wait, so a stack that
// closes while a dial is under way must leave the dial its argument.
void DialFailed(void* arg, err_t err);

// Set when a bridge aborted its pcb from inside a callback of the core, which must then answer
// ERR_ABRT.
extern thread_local bool g_aborted;

// ---- open connection table ----

extern std::mutex g_open_mu;
std::map<std::string, OpenTCPConnection>& OpenTable();
// `text` is the record's own text form, its key.
size_t AddOpen(const std::string& text, const OpenTCPConnection& c);
size_t RemoveOpen(const std::string& text);

// One TCP connection attempt of the VM, by its addresses and ports.
struct Flow {
  IPAddr src, dst;
  uint16_t sport = 0, dport = 0;
  bool operator==(const Flow&) const = default;
};
struct FlowHash {
  size_t operator()(const Flow& f) const noexcept {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
      for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
    };
    size_t n = f.src.v6 ? 16 : 4;
    mix(f.src.b.data(), n);
    mix(f.dst.b.data(), n);
    mix(&f.sport, 2);
    mix(&f.dport, 2);
    return size_t(h);
  }
};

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
  // The forwarded UDP flows by the VM's addresses and ports, for the datagrams that bypass the core.
  std::unordered_map<Flow, UdpBridge*, FlowHash> udpFlows;
  std::unordered_map<Flow, PendingSyn*, FlowHash> pending;    // while the host dial runs
  std::unordered_map<Flow, PendingSyn*, FlowHash> accepting;  // once the SYN was handed to the core
  // Answers, on any port, the SYNs whose host dial succeeded, and only those: nothing else
  // reaches it.
  tcp_pcb* synListener = nullptr;
  std::vector<udp_pcb*> services;
  std::vector<std::function<void()>> closers;  // listeners and dial waits of this link
  std::shared_ptr<::norvak::socketforward::libproxy::MultiplexedConn> link;  // see ReadsThrough
  // While the link's switch hands over a batch of frames, what no frame waits for (closing host
  // descriptors, the forwarder's log lines) waits until the frames the batch caused are out:
  // the VM's next step then does not wait for it.
  bool batching = false;
  std::vector<int> closeAfterBatch;
  std::vector<std::pair<base::Time, std::string>> logAfterBatch;
  void CloseHost(int fd);
  template <typename... A>
  void Infof(std::string_view format, const A&... args) {
    if (batching) {
      logAfterBatch.emplace_back(base::Now(), base::Sprintf(format, args...));
    } else {
      log().Infof(format, args...);
    }
  }
  void AfterBatch();
  // The VM's consecutive in-order segments of one TCP flow within a batch, joined into one
  // segment that the core takes once: it acknowledges the run rather than every other frame, and
  // the VM's kernel has a fraction of the acknowledgements to take. The link's reader reuses its
  // buffer, so the frames wait in an arena until their run goes in.
  std::unique_ptr<netutil::SegmentJoiner> joiner;
  std::vector<uint8_t> arena;
  size_t arenaUsed = 0;
  void Join(std::span<const uint8_t> frame);
  void Input(const iovec* pieces, int count);
  // Hands the core the run held, before anything that follows it in the batch.
  void InputJoined();
  base::TaskGroup tasks;                        // in-process dials and their copies
  // The core finds a connection by walking every connection in TIME_WAIT of every link, once
  // for each new SYN: held for their whole two minutes, those of a VM that opens many short
  // connections would make each set-up cost more than the last. The link keeps its newest ones;
  // older ones end early, as when the core runs out of connections. A lost final ACK, the only
  // thing TIME_WAIT answers for on a link that neither loses nor reorders frames, is long past.
  size_t sinceTimeWaitTrim = 0;  // connections opened since
  // A connection opens, from either side: once per so many the link trims them, so that the
  // walk costs each connection about one connection's worth. Never from a callback of the core.
  void Opened() {
    if (++sinceTimeWaitTrim >= kTimeWaitKept) TrimTimeWait();
  }
  void TrimTimeWait();
  std::chrono::steady_clock::time_point lastSweep = std::chrono::steady_clock::now();

  int OnIP(pbuf* p, bool v6);
  void Forward(pbuf* p, const Flow& flow, bool v6);
  void StartUDPFlow(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport);
  bool ForwardUDP(uint16_t proto, std::span<const uint8_t> frame);
  void Reset(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, uint32_t seq, bool v6);
  IPAddr Translate(const IPAddr& dst) const;
  void Sweep();
  void Output(pbuf* p);
  const Route* Lookup(const IPAddr& a) const;
};


}  // namespace norvak::corehost::usernet
