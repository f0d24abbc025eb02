#include "platform/netconn/conn_server.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/loop.h"
#include "base/panic.h"
#include "base/task.h"
#include "platform/netconn/accept_retry.h"
#include "platform/netconn/listening.h"

namespace norvak::netconn {

namespace {
constexpr std::chrono::seconds kLimitSayEvery{10};
// Connections at once that make a crowd, whose memory is given back once it has gone: as many
// as the pool has workers, far more than the user's own clients keep.
constexpr size_t kCrowd = base::EventLoop::kMaxWorkers;

// Whether a connection has bytes (or its end) to read; a descriptor that cannot be watched
// counts as ready, its reads block instead.
bool Readable(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// How long a worker that has answered stays for the connection's next request before it parks
// it, and one that has accepted a connection for its first request: a client that sends at
// once (most do) is then served with one wake-up, its worker's, instead of the loop's and then
// a worker's. Short enough that a worker kept for nothing costs nearly nothing.
constexpr auto kLinger = std::chrono::microseconds(100);

// How long a worker that has answered waits for a kept connection's next request, and for how
// many connections at once. A client that sends its next request as soon as it has read the
// answer is late by its own scheduling only, which on a loaded machine takes far longer than the
// accept's linger: each request it misses costs the loop's wake-up and another worker's. Bounded
// so that waiting workers leave the pool most of its room, and so short that an idle client's
// connection soon holds none.
constexpr auto kKeptLinger = std::chrono::milliseconds(2);
constexpr int kMaxKeptLingering = static_cast<int>(base::EventLoop::kMaxWorkers / 4);
std::atomic<int> keptLingering{0};

// Whether the connection has a next request within `linger`; false without a descriptor.
bool Lingered(int fd, std::chrono::nanoseconds linger = kLinger) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const timespec t{static_cast<time_t>(linger.count() / 1000000000), static_cast<long>(linger.count() % 1000000000)};
  for (;;) {
    int n = ::ppoll(&p, 1, &t, nullptr);
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

// Lingered for a connection that has been served: the longer wait while few workers wait so.
bool LingeredKept(int fd) {
  if (keptLingering.fetch_add(1, std::memory_order_relaxed) >= kMaxKeptLingering) {
    keptLingering.fetch_sub(1, std::memory_order_relaxed);
    return Lingered(fd);
  }
  const bool more = Lingered(fd, kKeptLinger);
  keptLingering.fetch_sub(1, std::memory_order_relaxed);
  return more;
}

// What a connection's watch waits for: while a turn serves it, only its peer's hang-up (the
// turn reads what comes itself, and each arrival would wake the loop for nothing); parked, its
// next bytes too.
constexpr uint32_t kServedWatch = base::kLoopHangup;
constexpr uint32_t kParkedWatch = base::kLoopReadable | base::kLoopHangup;
}  // namespace

namespace detail {

struct ConnSlot : std::enable_shared_from_this<ConnSlot> {
  std::unique_ptr<ServedConn> conn;
  std::mutex m;
  // Waiting for a request's head (parked or in a turn), and since when (under m).
  bool idle = true;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  // Closed to make room: it serves no further request (under m and the server's lock).
  bool evicted = false;
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  // The pending turn's post (under m).
  base::LoopRegistration reg;
  // The first head's time limit while the connection waits for its first bytes (under m).
  base::LoopRegistration head_timer;
  // The loop's watch of the descriptor, from the first request's head (or the first park) to
  // the end: registered once, it starts a turn for a parked connection and tells a running turn
  // of a hang-up. Registered only once the head is read, so that the bytes of a request served
  // at its accept never wake the loop.
  base::LoopRegistration watch;
  bool watch_tried = false;  // under m
  // A turn is posted or runs (under m); what the watch saw meanwhile, which the turn looks at
  // before it parks.
  bool turning = false;
  uint32_t seen = 0;
  // No head has been served yet: its time counts from the accept (under m).
  bool first = true;
  // A head has begun and the connection waits for the rest, read on the loop; its time
  // counts from head_since (under m).
  bool in_head = false;
  std::chrono::steady_clock::time_point head_since{};
  // Its answer goes on after the turn (ConnTurn::Hold), under m.
  enum class Held { kNo, kHeld, kTurnOver, kReleased } held = Held::kNo;
};

}  // namespace detail

using Slot = detail::ConnSlot;

namespace detail {
// One listener a Serve accepts from; a server may serve several at once.
struct Acceptor {
  // Readable while a connection waits to be accepted.
  int fd = -1;
  // Takes a waiting connection without waiting, as the server serves it: nothing when none
  // waits, a null connection when the server refused the peer.
  std::function<std::optional<base::Result<std::unique_ptr<ServedConn>>>()> take;
  // The watch for the next connection, or the pause's timer (under the server's lock).
  base::LoopRegistration reg;
  bool paused = false;  // at the limit with nobody idle
  bool ended = false;
  base::Error err;
  // Set for an Accept, which nobody waits for: told of the failure instead.
  ConnServer::Ended on_end;
  AcceptBackoff backoff;  // touched by the accepting callback only
  // Calls of take under way (under the server's lock): take is dropped only once none is.
  int taking = 0;
};
}  // namespace detail

using detail::Acceptor;

struct ConnServerState : std::enable_shared_from_this<ConnServerState> {
  ConnServerState(const char* n, ServeLimits l, ServeEvents e) : name(n), limits(l), events(std::move(e)) {
    std::tie(stop_ctx, stop) = base::WithCancel(base::Context::Background());
  }

  const char* const name;
  const ServeLimits limits;
  const ServeEvents events;

  // Ends with the server's stop: the accept of a listener without a descriptor waits on it.
  base::Context stop_ctx;
  base::CancelFunc stop;

  std::mutex mu;
  std::condition_variable cv;  // a connection ended, the server stops, or accepting ended
  std::atomic<bool> stopping{false};  // set under mu
  std::list<std::shared_ptr<Slot>> slots;
  size_t evicting = 0;  // slots closed for room that have not ended yet
  // The most connections served at once since a crowd last went (under mu): what a crowd's
  // connections held is freed when they end but kept by the allocator, scattered among what
  // stays, and is given back to the system once the crowd has gone.
  size_t peak = 0;
  std::chrono::steady_clock::time_point said_limit{};

  // The listeners the loop accepts from, one per running Serve.
  std::list<std::shared_ptr<Acceptor>> acceptors;
  // The accepting tasks of Accepts on listeners without a descriptor.
  std::list<base::Task> accept_tasks;

  // With mu held: whether a new connection may join, closing the connection idle longest for
  // it at the limit.
  bool MakeRoom() {
    if (slots.size() - evicting < limits.maxConns) return true;
    std::shared_ptr<Slot> oldest;
    for (const auto& s : slots) {
      std::lock_guard l(s->m);
      if (s->idle && !s->evicted && (!oldest || s->idle_since < oldest->idle_since)) oldest = s;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - said_limit >= kLimitSayEvery) {
      said_limit = now;
      if (events.atLimit) events.atLimit(slots.size(), oldest != nullptr);
    }
    if (!oldest) return false;
    {
      std::lock_guard l(oldest->m);
      oldest->evicted = true;
      if (oldest->conn) oldest->conn->Interrupt();
    }
    ++evicting;
    return true;
  }

  // Once an acceptor has stopped: waits for a call of its take that is still under way (the
  // watch that ran it may have been replaced since, so resetting the watch does not wait for
  // it), then drops take, since what it holds may own this server.
  void DropTake(Acceptor& a) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return a.taking == 0; });
    auto take = std::move(a.take);
    lock.unlock();
  }

  // With mu held: watches a's listener for the next connection, in place of a watch that no
  // call arms again. Its calls may still be returning, but none of them waits for mu any more.
  void WatchAccept(const std::shared_ptr<Acceptor>& a) {
    // Unregistered first: epoll knows a descriptor once.
    a->reg.Reset();
    a->reg = base::EventLoop::Process().WatchFdOnce(
        name, a->fd, base::kLoopReadable,
        [weak = weak_from_this(), wa = std::weak_ptr<Acceptor>(a)](uint32_t) {
          auto st = weak.lock();
          auto acceptor = wa.lock();
          if (st && acceptor) st->AcceptOne(acceptor);
        });
  }

  // On a worker, in the accept watch's callback: accepts one connection and arms the watch
  // again for the next, which may then start on another worker. The connection is served on
  // this worker once the callback has returned: a watch replaced or reset (a failed accept, the
  // stop) waits for the calls of its callback, and so never for a connection being served.
  void AcceptOne(const std::shared_ptr<Acceptor>& a) {
    {
      std::lock_guard lock(mu);
      if (stopping || a->ended) return;
      if (!MakeRoom()) {
        // Resumed when a connection ends; the kernel keeps the new ones waiting meanwhile.
        a->paused = true;
        return;
      }
      ++a->taking;
    }
    // The listener stays valid while this call runs: its server waits for it before its end.
    auto got = a->take();
    std::unique_ptr<ServedConn> conn;
    if (got && got->ok()) conn = std::move(**got);
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(mu);
      if (--a->taking == 0) cv.notify_all();
      if (got && !got->ok()) {
        if (stopping) return;
        if (!IsTransientAcceptError(got->error())) {
          a->ended = true;
          a->err = got->error();
          cv.notify_all();
          if (!a->on_end) return;
          acceptors.remove(a);
          auto on_end = std::move(a->on_end);
          if (a->taking == 0) a->take = nullptr;  // else the call under way still uses it
          lock.unlock();
          on_end(a->err);
          return;
        }
        const auto pause = a->backoff.Next();
        if (events.acceptRetry) events.acceptRetry(pause, got->error());
        a->reg = base::EventLoop::Process().After(
            name, pause,
            [weak = weak_from_this(), wa = std::weak_ptr<Acceptor>(a)] {
              auto st = weak.lock();
              auto acceptor = wa.lock();
              if (!st || !acceptor) return;
              std::lock_guard l(st->mu);
              if (!st->stopping && !acceptor->ended) st->WatchAccept(acceptor);
            },
            base::RunOn::kLoop);
        return;
      }
      if (stopping || a->ended) return;  // a connection accepted closes
      if (conn) {
        a->backoff.Reset();
        slot = std::make_shared<Slot>();
        slot->conn = std::move(conn);
        slot->turning = true;
        slots.push_back(slot);
        peak = std::max(peak, slots.size());
      }
      // Last: the next call may start at once, and must find this one done with the server.
      (void)a->reg.Rearm();
    }
    if (!slot) return;  // another worker took it, or the peer was refused
    base::EventLoop::ThenOnThisWorker(name, [st = shared_from_this(), slot] { st->Turn(slot); });
  }

  // Registers the connection's watch unless it has one already (or gave it up).
  void EnsureWatched(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard l(slot->m);
      if (std::exchange(slot->watch_tried, true)) return;
    }
    Watch(slot);
  }

  // Registers the connection's watch; the slot is in a turn meanwhile, so whatever the watch
  // sees first is looked at when the turn ends.
  void Watch(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard l(slot->m);
      slot->watch_tried = true;
    }
    const int fd = slot->conn->Fd();
    if (fd < 0) return;
    auto watch = base::EventLoop::Process().WatchFdEdges(
        name, fd, kServedWatch,
        [weak = weak_from_this(), ws = std::weak_ptr<Slot>(slot)](uint32_t ev) {
          auto st = weak.lock();
          auto s = ws.lock();
          if (st && s) st->Seen(s, ev);
        });
    std::lock_guard l(slot->m);
    slot->watch = std::move(watch);
  }

  // On the loop thread: the watch saw ev. A parked connection gets a turn; a running turn hears
  // of it when it ends, and of a hang-up at once (its handler may be waiting for nobody).
  void Seen(const std::shared_ptr<Slot>& slot, uint32_t ev) {
    std::lock_guard l(slot->m);
    if (!slot->conn) return;
    if (slot->turning) {
      slot->seen |= ev;
      if (ev & (base::kLoopHangup | base::kLoopError)) slot->conn->HungUp();
      return;
    }
    // Half a head takes no worker: the rest is read here until it is whole.
    if (slot->in_head && !slot->conn->ReadMoreOfHead()) return;
    slot->turning = true;
    (void)slot->watch.WatchFor(kServedWatch);  // false only once End resets it: nothing left to watch
    slot->reg = base::EventLoop::Process().Post(name, [weak = weak_from_this(), slot] {
      if (auto st = weak.lock()) st->Turn(slot);
    });
  }

  // Serves turns of a connection on the calling worker while it has something to read, then
  // parks it (its watch starts the next turn) or ends it. A turn that finds nothing to read
  // parks at once: a client that connects and says nothing holds no worker.
  void Turn(const std::shared_ptr<Slot>& slot) {
    base::LoopRegistration timer;
    bool first;
    // A head the loop has read the rest of lies in the connection's buffer, not the socket's.
    bool ready;
    // Accepted on this worker and never watched: the client's first bytes are mostly on their
    // way still (a client connects, then writes), and parking it would cost a watch, the loop's
    // wake-up and another worker's before its first request. It gets the linger a served
    // connection gets.
    bool fresh;
    {
      // The registration that started this turn is this callback: dropping it cannot wait.
      std::lock_guard l(slot->m);
      slot->reg.Reset();
      timer = std::move(slot->head_timer);
      first = slot->first;
      ready = slot->in_head;
      fresh = first && !slot->watch_tried;
    }
    timer.Reset();  // its callback takes the slot's lock
    for (;;) {
      bool keep = true;
      bool served = false;
      // The descriptor is blocking; the watch may report bytes an earlier turn has read.
      const bool linger = std::exchange(fresh, false);
      if (ready || Readable(slot->conn->Fd()) || (linger && Lingered(slot->conn->Fd()))) {
        ConnTurn turn(this, slot.get(), first);
        keep = false;
        try {
          keep = slot->conn->Serve(turn);
        } catch (...) {
          base::ReportPanic(name, base::CurrentExceptionAsPanic());
        }
        first = false;
        served = true;
      }
      if (!keep) break;
      bool in_head;
      {
        std::lock_guard l(slot->m);
        in_head = slot->in_head;
      }
      // A client that trickles its head gets no worker kept for it: the loop reads the rest.
      ready = served && !in_head && LingeredKept(slot->conn->Fd());
      if (ready) continue;
      // What it reports from now on is looked at below, under the slot's lock.
      EnsureWatched(slot);
      // Idle and the stop are both judged under the slot's lock: a stop that comes later
      // finds the connection idle and interrupts it, which the watch reports at once.
      std::lock_guard l(slot->m);
      if (slot->evicted || stopping) break;
      slot->idle = true;
      slot->first = first;
      // More came while it was served; for a head begun, a turn only once the head is whole.
      if (std::exchange(slot->seen, 0) != 0 && (!slot->in_head || slot->conn->ReadMoreOfHead())) {
        ready = slot->in_head;
        continue;
      }
      if (!slot->watch) {
        // Nothing the loop can watch: the connection's reads block on a worker instead.
        slot->reg = base::EventLoop::Process().Post(name, [weak = weak_from_this(), slot] {
          if (auto st = weak.lock()) st->Turn(slot);
        });
        return;
      }
      slot->turning = false;
      // Bytes that came since the turn last looked are reported at once: the loop starts the
      // next turn as soon as the lock goes.
      (void)slot->watch.WatchFor(kParkedWatch);  // false only once End resets it, which the turn would do
      if ((first || slot->in_head) && limits.headTimeout.count() > 0) {
        slot->head_timer = base::EventLoop::Process().At(
            name, (slot->in_head ? slot->head_since : slot->accepted) + limits.headTimeout,
            [weak = std::weak_ptr<Slot>(slot)] {
              auto s = weak.lock();
              if (!s) return;
              std::lock_guard sl(s->m);
              if (s->conn) s->conn->Interrupt();
            },
            base::RunOn::kLoop);
      }
      return;
    }
    {
      // A held connection ends when its holder lets it go, which may have happened already.
      std::lock_guard l(slot->m);
      if (slot->held == Slot::Held::kHeld) {
        slot->held = Slot::Held::kTurnOver;
        return;
      }
    }
    End(slot);
  }

  void End(const std::shared_ptr<Slot>& slot) {
    base::LoopRegistration watch;
    {
      std::lock_guard l(slot->m);
      watch = std::move(slot->watch);
    }
    watch.Reset();  // before the descriptor closes; its callback takes the slot's lock
    {
      std::lock_guard l(slot->m);
      slot->conn.reset();  // closes it
    }
    bool crowd_gone = false;
    {
      std::lock_guard lock(mu);
      slots.remove(slot);
      if (slot->evicted) --evicting;
      if (!stopping) {
        for (const auto& a : acceptors) {
          if (!a->paused) continue;
          a->paused = false;
          WatchAccept(a);
        }
      }
      if (peak >= kCrowd && slots.size() <= kCrowd / 8) {
        peak = slots.size();
        crowd_gone = true;
      }
      cv.notify_all();
    }
    // Outside the lock: it walks the whole heap. Slowloris clients left tens of MiB behind.
    if (crowd_gone) (void)::malloc_trim(0);
  }
};

const ServeLimits& ConnTurn::Limits() const { return server_->limits; }

std::chrono::steady_clock::time_point ConnTurn::Accepted() const { return slot_->accepted; }

bool ConnTurn::Busy() {
  // From now on a hang-up is reported to the running request.
  server_->EnsureWatched(slot_->shared_from_this());
  std::lock_guard l(slot_->m);
  slot_->idle = false;
  slot_->in_head = false;
  return !slot_->evicted && !server_->stopping;
}

void ConnTurn::AwaitRestOfHead() {
  std::lock_guard l(slot_->m);
  if (std::exchange(slot_->in_head, true)) return;
  slot_->head_since = first_ ? slot_->accepted : std::chrono::steady_clock::now();
}

void ConnTurn::Idle() {
  std::lock_guard l(slot_->m);
  slot_->idle = true;
  slot_->idle_since = std::chrono::steady_clock::now();
}

bool ConnTurn::Stopping() const { return server_->stopping; }

void ConnTurn::Unwatch() {
  base::LoopRegistration watch;
  {
    std::lock_guard l(slot_->m);
    slot_->watch_tried = true;
    watch = std::move(slot_->watch);
  }
  watch.Reset();  // its callback takes the slot's lock
}

std::function<void()> ConnTurn::Hold() {
  {
    std::lock_guard l(slot_->m);
    slot_->held = Slot::Held::kHeld;
  }
  return [weak = server_->weak_from_this(), ws = slot_->weak_from_this(), name = server_->name] {
    auto slot = ws.lock();
    if (!slot) return;
    std::lock_guard l(slot->m);
    const auto was = std::exchange(slot->held, Slot::Held::kReleased);
    if (was != Slot::Held::kTurnOver) return;  // the turn still runs and ends it, or it is ended
    // End waits for the watch's callback, which may be what lets the connection go.
    slot->reg = base::EventLoop::Process().Post(name, [weak, ws] {
      auto st = weak.lock();
      auto s = ws.lock();
      if (st && s) st->End(s);
    });
  };
}

ConnServer::ConnServer(const char* name, ServeLimits limits, ServeEvents events)
    : st_(std::make_shared<ConnServerState>(name, limits, std::move(events))) {}

ConnServer::~ConnServer() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Its error only says connections were cut rather than drained, which is what a destructor asks.
  Shutdown(ctx).IgnoreError();
}

bool ConnServer::Stopping() const { return st_->stopping; }

base::Error ConnServer::ServeReady(const base::Context* ctx, int fd, Take take) {
  auto& st = *st_;
  auto a = std::make_shared<Acceptor>();
  a->fd = fd;
  a->take = std::move(take);
  // Registered before the server's lock is taken: it may run at once.
  base::AfterFuncRegistration ended;
  if (ctx != nullptr) {
    ended = base::AfterFuncScoped(*ctx, [&st, a, ctx] {
      std::lock_guard l(st.mu);
      if (a->ended) return;
      a->ended = true;
      a->err = ctx->Err();
      st.cv.notify_all();
    });
  }
  std::unique_lock lock(st.mu);
  if (st.stopping) return {};
  st.acceptors.push_back(a);
  st.WatchAccept(a);
  st.cv.wait(lock, [&] { return st.stopping || a->ended; });
  st.acceptors.remove(a);
  auto reg = std::move(a->reg);
  a->paused = false;
  base::Error err = a->err;
  lock.unlock();
  ended.Stop();
  reg.Reset();
  st.DropTake(*a);
  return err;
}

base::Error ConnServer::Serve(const base::Context& ctx, Listener& listener, const MakeNetConn& make) {
  auto* ready = dynamic_cast<ReadyListener*>(&listener);
  base::Error result = ready != nullptr && IsListeningSocket(ready->ReadyFd())
                           ? ServeReady(&ctx, ready->ReadyFd(), TakeFrom([ready] { return ready->TryAccept(); }, make))
                           : AcceptLoop(ctx, listener, make);
  listener.Close().IgnoreError();  // the server's outcome is what is returned
  return result;
}

base::Error ConnServer::Serve(SocketListener& listener, const MakeSocketConn& make) {
  base::Error err =
      ServeReady(nullptr, listener.Fd(), TakeFrom([&listener] { return listener.TryAcceptSocket(); }, make));
  listener.Close().IgnoreError();  // the server's outcome is what is returned
  return err;
}

base::Error ConnServer::AcceptLoop(const base::Context& ctx, Listener& listener, const MakeNetConn& make) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  // The server's stop ends a wait in Accept.
  auto stop = base::AfterFuncScoped(st_->stop_ctx, cancel);
  AcceptBackoff backoff;
  base::Error result;
  for (;;) {
    if (st_->stopping) break;
    auto c = listener.Accept(sctx);
    if (!c.ok()) {
      if (st_->stopping) break;
      if (!IsTransientAcceptError(c.error()) || sctx.IsDone()) {
        result = c.error();
        break;
      }
      const auto pause = backoff.Next();
      if (st_->events.acceptRetry) st_->events.acceptRetry(pause, c.error());
      std::unique_lock l(st_->mu);
      st_->cv.wait_for(l, pause, [&] { return st_->stopping.load(); });
      continue;
    }
    backoff.Reset();
    if (!Add(make(std::move(*c)))) break;
  }
  cancel();
  return result;
}

void ConnServer::AcceptReady(int fd, Take take, Ended ended) {
  auto& st = *st_;
  std::lock_guard lock(st.mu);
  if (st.stopping) return;
  auto a = std::make_shared<Acceptor>();
  a->fd = fd;
  a->take = std::move(take);
  a->on_end = std::move(ended);
  st.acceptors.push_back(a);
  st.WatchAccept(a);
}

void ConnServer::Accept(Listener& listener, const MakeNetConn& make, Ended ended) {
  if (auto* ready = dynamic_cast<ReadyListener*>(&listener)) {
    AcceptReady(ready->ReadyFd(), TakeFrom([ready] { return ready->TryAccept(); }, make), std::move(ended));
    return;
  }
  auto& st = *st_;
  std::lock_guard lock(st.mu);
  if (st.stopping) return;
  st.accept_tasks.emplace_back(st.name, [this, &listener, make, ended = std::move(ended)] {
    base::Error err = AcceptLoop(st_->stop_ctx, listener, make);
    if (err && !st_->stopping) ended(err);
  });
}

void ConnServer::Accept(SocketListener& listener, const MakeSocketConn& make, Ended ended) {
  AcceptReady(listener.Fd(), TakeFrom([&listener] { return listener.TryAcceptSocket(); }, make), std::move(ended));
}

bool ConnServer::Add(std::unique_ptr<ServedConn> conn) {
  auto& st = *st_;
  auto slot = std::make_shared<Slot>();
  {
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return st.stopping || st.MakeRoom(); });
    if (st.stopping) return false;
    slot->conn = std::move(conn);
    slot->turning = true;
    st.slots.push_back(slot);
    st.peak = std::max(st.peak, st.slots.size());
  }
  st.Watch(slot);
  std::lock_guard l(slot->m);
  slot->reg = base::EventLoop::Process().Post(st.name, [weak = st.weak_from_this(), slot] {
    if (auto s = weak.lock()) s->Turn(slot);
  });
  return true;
}

base::Error ConnServer::Shutdown(const base::Context& ctx) {
  auto& st = *st_;
  std::vector<base::LoopRegistration> accepts;
  std::unique_lock lock(st.mu);
  st.stopping = true;
  st.stop();
  std::list<base::Task> accept_tasks;
  accept_tasks.swap(st.accept_tasks);
  for (const auto& a : st.acceptors) accepts.push_back(std::move(a->reg));
  // Nobody waits for the Accepts: they end here. Each Serve removes its own.
  std::vector<std::shared_ptr<Acceptor>> accepted;
  st.acceptors.remove_if([&](const std::shared_ptr<Acceptor>& a) {
    if (a->on_end) accepted.push_back(a);
    return a->on_end != nullptr;
  });
  for (const auto& s : st.slots) {
    std::lock_guard l(s->m);
    if (s->idle && s->conn) s->conn->Interrupt();
  }
  st.cv.notify_all();
  lock.unlock();
  accepts.clear();
  accept_tasks.clear();  // joins: the stop has ended their waits
  for (const auto& a : accepted) st.DropTake(*a);
  auto wake = base::AfterFuncScoped(ctx, [&st] {
    std::lock_guard l(st.mu);
    st.cv.notify_all();
  });
  lock.lock();
  st.cv.wait(lock, [&] { return st.slots.empty() || ctx.IsDone(); });
  base::Error result;
  if (!st.slots.empty()) {
    result = ctx.Err();
    for (const auto& s : st.slots) {
      std::lock_guard l(s->m);
      if (s->conn) s->conn->Cut();
    }
    st.cv.wait(lock, [&] { return st.slots.empty(); });
  }
  // The wake-up takes the lock: it must not be held while the wake-up is unregistered.
  lock.unlock();
  return result;
}

}  // namespace norvak::netconn
