#include "base/loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/loop_pool.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/stack.h"
#include "base/stack_signal.h"
#include "base/task.h"

namespace norvak::base {

namespace detail {

enum class EntryKind { kFd, kTimer, kPost, kContext };

struct LoopEntry {
  LoopEntry(EventLoop::Impl* l, const char* n, EntryKind k, RunOn o, std::function<void(uint32_t)> f)
      : loop(l), name(n), kind(k), on(o), fn(std::move(f)) {}

  EventLoop::Impl* const loop;
  const char* const name;
  const EntryKind kind;
  const RunOn on;
  uint64_t id = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::function<void(uint32_t)> fn;
  bool cancelled = false;
  bool queued = false;
  bool ran = false;
  // Calls of the callback under way: one at a time, but for a once-watch that its callback
  // armed again (Rearm), whose next call may start before the current one has returned.
  int runs = 0;
  // Rearm calls so far: a once-watch armed again during a call keeps its callback after it.
  uint64_t arms = 0;
  uint32_t events = 0;  // what occurred since the callback last ran

  // kFd: the descriptor registered with epoll (a duplicate of our own when the caller's was
  // registered already by another watch) and the epoll events asked for.
  int fd = -1;
  int own_fd = -1;
  int set = -1;  // the epoll set it is in: the loop's, or the pool's for callbacks on the pool
  uint32_t epoll_events = 0;
  // The file the descriptor named when it was registered: a watch reset after its owner closed
  // the descriptor must not unregister the file that took the number since.
  dev_t dev = 0;
  ino_t ino = 0;
  bool once = false;
  bool edges = false;  // registered edge-triggered, never re-armed
  // kTimer
  std::chrono::steady_clock::time_point when;
  // kContext
  Context ctx;
  uint64_t done_id = 0;
};

}  // namespace detail

using detail::EntryKind;
using detail::LoopEntry;
using Entry = std::shared_ptr<LoopEntry>;
using detail::Pool;

namespace {

thread_local bool tl_on_loop = false;
// The entry whose callback the thread runs: a Reset from inside it cannot wait for itself.
thread_local const LoopEntry* tl_running_entry = nullptr;

std::mutex& StallHookMutex() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}

StallHook& TheStallHook() {
  static NoDestructor<StallHook> hook;
  return *hook;
}

void ReportStall(const LoopStall& stall) {
  StallHook hook;
  {
    std::lock_guard lock(StallHookMutex());
    hook = TheStallHook();
  }
  if (hook) {
    hook(stall);
    return;
  }
  std::string text = Sprintf("event loop held for %v by %s\n\n%s\n", stall.held, stall.name, stall.stack);
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

// The stall detector: a monotonic timer aimed at the loop thread interrupts it when a callback
// runs past the threshold, and the handler keeps the stack it was in; no thread of its own
// watches the loop. Only the loop thread receives the signal, and one callback runs there at a
// time. The timer is not set and cleared around each callback (two system calls each): armed
// by the first callback, it fires once, and the handler measures the callback running then from
// its own start, aiming the timer again at its threshold; with no callback running it stays
// unarmed until the next one.
const int kStallSignal = SIGRTMIN + 1;
detail::InterruptedStack g_stall_stack;
// The loop thread's stack, which the handler copies from.
detail::StackBounds g_loop_stack;
volatile sig_atomic_t g_stall_hit = 0;
// Written on the loop thread, read by the handler on that same thread.
volatile sig_atomic_t g_in_callback = 0;
volatile sig_atomic_t g_stall_armed = 0;
volatile int64_t g_callback_start_ns = 0;
volatile int64_t g_stall_threshold_ns = 0;
timer_t g_stall_timer{};

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void ArmStallTimer(int64_t ns) {
  itimerspec arm{};
  arm.it_value.tv_sec = ns / 1'000'000'000;
  arm.it_value.tv_nsec = ns % 1'000'000'000;
  g_stall_armed = 1;
  timer_settime(g_stall_timer, 0, &arm, nullptr);
}

void OnStallSignal(int, siginfo_t*, void* uc) {
  int saved = errno;
  if (tl_on_loop) {
    g_stall_armed = 0;
    if (g_in_callback && !g_stall_hit) {
      const int64_t left = g_callback_start_ns + g_stall_threshold_ns - MonotonicNs();
      if (left <= 0) {
        detail::CaptureInterrupted(uc, g_loop_stack, g_stall_stack);
        g_stall_hit = 1;
      } else {
        ArmStallTimer(left);  // the callback began after the timer was aimed
      }
    }
  }
  errno = saved;
}


thread_local int tl_long_depth = 0;

}  // namespace

// Descriptor watches live in an epoll set of the loop's own, which the io_context watches like
// any descriptor: a watch needs one-shot arming and RDHUP, and two watches may share a
// descriptor, which the io_context's own descriptors allow neither of.
struct EventLoop::Impl {
  Impl() : work(ioc.get_executor()), epoll_wait_(ioc), timer_(ioc) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) ThrowPanic(Sprintf("event loop: epoll_create1: %s", std::strerror(errno)));
    pool_set_ = pool.Attach(epfd_, [this](const epoll_event* evs, int n) { RunLed(evs, n); });
    epoll_wait_.assign(epfd_);
  }

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  Pool pool;
  std::atomic<int64_t> stall_threshold_ns{100'000'000};

  LoopRegistration Add(Entry e);
  void Remove(const Entry& e);
  bool Rearm(LoopEntry& e);
  bool WatchFor(LoopEntry& e, uint32_t events);
  void Fire(const Entry& e, uint32_t events);
  void Stop();
  // On the pool's leader: what it took from the pool's set. The first callback runs on the
  // calling worker, the others are handed on.
  void RunLed(const epoll_event* evs, int n);

 private:
  void EnsureRunning();
  void RunLoop();
  void Dispatch(const Entry& e);
  void Run(const Entry& e);
  void RunGuarded(const Entry& e);
  void WaitEpoll();
  void OnEpoll();
  void HarvestPoolSet();
  std::vector<std::pair<Entry, uint32_t>> Ready(const epoll_event* evs, int n);
  void ArmTimer();
  void OnTimer();

  std::mutex mu_;
  bool running_ = false;
  Task loop_task_;
  uint64_t next_id_ = 1;
  int epfd_ = -1;
  int pool_set_ = -1;  // the pool's: watches whose callbacks run on the pool
  std::map<uint64_t, Entry> fds_;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Entry> timers_;
  // When the asio timer fires next (max: not armed).
  std::chrono::steady_clock::time_point armed_at_ = std::chrono::steady_clock::time_point::max();

  // Touched on the loop thread only.
  boost::asio::posix::stream_descriptor epoll_wait_;
  bool epoll_waiting_ = false;
  boost::asio::steady_timer timer_;
  timer_t stall_timer_{};
};

namespace {

uint32_t EpollMask(uint32_t events) {
  uint32_t m = EPOLLONESHOT;
  if (events & kLoopReadable) m |= EPOLLIN;
  if (events & kLoopWritable) m |= EPOLLOUT;
  if (events & kLoopHangup) m |= EPOLLRDHUP;
  return m;
}

// An edge watch always hears of a hang-up.
uint32_t EdgeMask(uint32_t events) { return (EpollMask(events) & ~uint32_t{EPOLLONESHOT}) | EPOLLET | EPOLLRDHUP; }

uint32_t FromEpoll(uint32_t ev) {
  uint32_t out = 0;
  if (ev & EPOLLIN) out |= kLoopReadable;
  if (ev & EPOLLOUT) out |= kLoopWritable;
  if (ev & (EPOLLRDHUP | EPOLLHUP)) out |= kLoopHangup;
  if (ev & EPOLLERR) out |= kLoopError;
  return out;
}

// Whether a watch's descriptor still names the file it was registered for. Closing a
// descriptor removes it from epoll by itself; its number, taken by another file since, must
// not reach epoll_ctl on the old watch's behalf, or that file's own watch would go silent.
bool StillNamesItsFile(const LoopEntry& e) {
  struct stat sb {};
  if (fstat(e.fd, &sb) != 0) return false;
  return sb.st_dev == e.dev && sb.st_ino == e.ino;
}

}  // namespace

LoopRegistration EventLoop::Impl::Add(Entry e) {
  switch (e->kind) {
    case EntryKind::kFd: {
      {
        std::lock_guard lock(mu_);
        e->id = next_id_++;
        fds_.emplace(e->id, e);
        EnsureRunning();
      }
      struct stat sb {};
      if (fstat(e->fd, &sb) == 0) {
        e->dev = sb.st_dev;
        e->ino = sb.st_ino;
      }
      e->set = e->on == RunOn::kPool && !e->edges ? pool_set_ : epfd_;
      epoll_event ev{};
      ev.events = e->epoll_events;
      ev.data.u64 = e->id;
      int rc = epoll_ctl(e->set, EPOLL_CTL_ADD, e->fd, &ev);
      if (rc != 0 && errno == EEXIST) {
        // Another watch has this descriptor; epoll tells registrations apart by descriptor.
        e->own_fd = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
        if (e->own_fd >= 0) rc = epoll_ctl(e->set, EPOLL_CTL_ADD, e->own_fd, &ev);
      }
      if (rc != 0) {
        // A descriptor epoll cannot watch (a regular file) is always ready, as poll has it.
        Fire(e, FromEpoll(e->epoll_events | EPOLLERR));
      }
      break;
    }
    case EntryKind::kTimer: {
      bool arm = false;
      {
        std::lock_guard lock(mu_);
        e->id = next_id_++;
        timers_.emplace(std::make_pair(e->when, e->id), e);
        EnsureRunning();
        // Only a deadline before the one the timer is set for needs the loop's attention: most
        // are cancelled long before they fire.
        if (e->when < armed_at_) {
          armed_at_ = e->when;
          arm = true;
        }
      }
      if (arm) boost::asio::post(ioc, [this] { ArmTimer(); });
      break;
    }
    case EntryKind::kPost:
      Fire(e, 0);
      break;
    case EntryKind::kContext: {
      std::weak_ptr<LoopEntry> weak = e;
      uint64_t id = detail::OnDone(e->ctx, [this, weak] {
        if (auto entry = weak.lock()) Fire(entry, 0);
      });
      std::lock_guard lock(e->mu);
      e->done_id = id;
      break;
    }
  }
  return LoopRegistration(std::move(e));
}

void EventLoop::Impl::Remove(const Entry& e) {
  switch (e->kind) {
    case EntryKind::kFd: {
      if (e->own_fd >= 0) {
        epoll_ctl(e->set, EPOLL_CTL_DEL, e->own_fd, nullptr);
        close(e->own_fd);
      } else if (StillNamesItsFile(*e)) {
        epoll_ctl(e->set, EPOLL_CTL_DEL, e->fd, nullptr);
      }
      std::lock_guard lock(mu_);
      fds_.erase(e->id);
      break;
    }
    case EntryKind::kTimer: {
      std::lock_guard lock(mu_);
      timers_.erase(std::make_pair(e->when, e->id));
      break;
    }
    case EntryKind::kPost:
      break;
    case EntryKind::kContext: {
      uint64_t id;
      {
        std::lock_guard lock(e->mu);
        id = std::exchange(e->done_id, 0);
      }
      (void)detail::RemoveOnDone(e->ctx, id);
      // The context may be long-lived; what it holds need not be held here.
      e->ctx = Context();
      break;
    }
  }
}

void EventLoop::Impl::Fire(const Entry& e, uint32_t events) {
  {
    std::lock_guard lock(e->mu);
    e->events |= events;
    if (e->cancelled || e->queued) return;
    e->queued = true;
  }
  Dispatch(e);
}

void EventLoop::Impl::Dispatch(const Entry& e) {
  if (e->on == RunOn::kPool) {
    pool.Submit([this, e] { Run(e); });
  } else if (tl_on_loop) {
    RunGuarded(e);
  } else {
    {
      std::lock_guard lock(mu_);
      EnsureRunning();
    }
    boost::asio::post(ioc, [this, e] { RunGuarded(e); });
  }
}

void EventLoop::Impl::Run(const Entry& e) {
  uint32_t events;
  uint64_t arms;
  {
    std::lock_guard lock(e->mu);
    e->queued = false;
    if (e->cancelled) return;
    ++e->runs;
    e->ran = true;
    events = std::exchange(e->events, 0);
    arms = e->arms;
  }
  if (detail::OnPoolWorker()) detail::NameThread(e->name);
  // Until the call has ended, its captures dropped included: their destructors may reset the
  // registration that ran them.
  struct Running {
    const LoopEntry* outer;
    explicit Running(const LoopEntry* e) : outer(std::exchange(tl_running_entry, e)) {}
    ~Running() { tl_running_entry = outer; }
  } running(e.get());
  try {
    e->fn(events);
  } catch (...) {
    // One failing callback must not take the loop or a worker down.
    ReportPanic(e->name, CurrentExceptionAsPanic());
  }
  std::function<void(uint32_t)> drop;
  {
    std::lock_guard lock(e->mu);
    const bool again = !e->cancelled && e->kind == EntryKind::kFd && (!e->once || e->arms != arms || e->runs > 1);
    if (again && !e->edges && !e->once) {
      // Under the entry's lock: once Reset has marked the entry cancelled, the descriptor may
      // be closed and its number reused.
      epoll_event ev{};
      ev.events = e->epoll_events;
      ev.data.u64 = e->id;
      if (e->own_fd >= 0 || StillNamesItsFile(*e)) epoll_ctl(e->set, EPOLL_CTL_MOD, e->own_fd >= 0 ? e->own_fd : e->fd, &ev);
    }
    if (again || e->runs > 1) {
      // Another call still uses the callback; the last one drops it.
      --e->runs;
      e->cv.notify_all();
      return;
    }
    drop = std::move(e->fn);
  }
  // Outside the lock but still running: Reset returns once the captures are gone too.
  drop = nullptr;
  std::lock_guard lock(e->mu);
  --e->runs;
  e->cv.notify_all();
}

bool EventLoop::Impl::Rearm(LoopEntry& e) {
  std::lock_guard lock(e.mu);
  if (e.kind != EntryKind::kFd || !e.once || e.edges || e.cancelled || !e.fn) return false;
  ++e.arms;
  // No check that the descriptor still names its file: its owner re-arms it while it is open.
  epoll_event ev{};
  ev.events = e.epoll_events;
  ev.data.u64 = e.id;
  return epoll_ctl(e.set, EPOLL_CTL_MOD, e.own_fd >= 0 ? e.own_fd : e.fd, &ev) == 0;
}

bool EventLoop::Impl::WatchFor(LoopEntry& e, uint32_t events) {
  std::lock_guard lock(e.mu);
  if (e.kind != EntryKind::kFd || !e.edges || e.cancelled) return false;
  e.epoll_events = EdgeMask(events);
  epoll_event ev{};
  ev.events = e.epoll_events;
  ev.data.u64 = e.id;
  // epoll looks at the descriptor's readiness again on a change: bytes that came while the
  // watch did not ask for them are reported now.
  return epoll_ctl(e.set, EPOLL_CTL_MOD, e.own_fd >= 0 ? e.own_fd : e.fd, &ev) == 0;
}

void EventLoop::Impl::RunGuarded(const Entry& e) {
  const int64_t threshold = stall_threshold_ns.load();
  const auto start = std::chrono::steady_clock::now();
  g_stall_hit = 0;
  g_stall_threshold_ns = threshold;
  g_callback_start_ns = MonotonicNs();
  g_in_callback = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!g_stall_armed && threshold > 0) ArmStallTimer(threshold);
  Run(e);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_in_callback = 0;
  if (g_stall_hit) {
    g_stall_hit = 0;
    // Unwinding and naming the frames takes milliseconds: done here, it would hold the loop
    // longer than the stall it reports. A worker formats a copy of what the handler kept, which
    // the next stall may overwrite.
    const auto held = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    std::shared_ptr<detail::InterruptedStack> copy(new detail::InterruptedStack);
    detail::CopyInterrupted(g_stall_stack, *copy);
    detail::RunOnPool("stall report", [copy, name = std::string(e->name), held, task = CurrentTaskID()] {
      ReportStall(LoopStall{name, held, detail::FormatInterrupted(*copy, task)});
    });
  }
}

void EventLoop::Impl::EnsureRunning() {
  if (running_) return;
  running_ = true;
  loop_task_ = Task("event loop", [this] { RunLoop(); });
}

void EventLoop::Impl::RunLoop() {
  tl_on_loop = true;
  g_loop_stack = detail::CurrentThreadStack();
  static std::once_flag once;
  std::call_once(once, [] { detail::InstallStackSignal(kStallSignal, OnStallSignal); });
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = kStallSignal;
  sev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &sev, &stall_timer_) != 0) {
    ThrowPanic(Sprintf("event loop: timer_create: %s", std::strerror(errno)));
  }
  g_stall_timer = stall_timer_;
  g_stall_armed = 0;
  WaitEpoll();
  ArmTimer();
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (...) {
      ReportPanic("event loop", CurrentExceptionAsPanic());
    }
  }
  timer_delete(stall_timer_);
  tl_on_loop = false;
}

void EventLoop::Impl::WaitEpoll() {
  if (epoll_waiting_) return;  // still pending from before a stop
  epoll_waiting_ = true;
  epoll_wait_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](boost::system::error_code) {
    epoll_waiting_ = false;
    OnEpoll();
    WaitEpoll();
  });
}

std::vector<std::pair<Entry, uint32_t>> EventLoop::Impl::Ready(const epoll_event* evs, int n) {
  std::vector<std::pair<Entry, uint32_t>> ready;
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) {
    if (auto it = fds_.find(evs[i].data.u64); it != fds_.end()) ready.emplace_back(it->second, uint32_t{evs[i].events});
  }
  return ready;
}

void EventLoop::Impl::OnEpoll() {
  epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(epfd_, evs, 64, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bool nest = false;
    for (int i = 0; i < n; ++i) nest = nest || evs[i].data.u64 == Pool::kNestId;
    for (auto& [e, ev] : Ready(evs, n)) Fire(e, FromEpoll(ev));
    if (nest) HarvestPoolSet();
    if (n < 64) return;
  }
}

// No worker waits on the pool's set: the loop thread takes what it has and hands it to the pool.
void EventLoop::Impl::HarvestPoolSet() {
  pool.NestFired();
  epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(pool_set_, evs, 64, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == Pool::kPokeId) pool.DrainPoke();
    }
    for (auto& [e, ev] : Ready(evs, n)) Fire(e, FromEpoll(ev));
    if (n < 64) break;
  }
  pool.NestHarvested();
}

void EventLoop::Impl::RunLed(const epoll_event* evs, int n) {
  auto ready = Ready(evs, n);
  if (ready.empty()) return;
  for (size_t i = 1; i < ready.size(); ++i) Fire(ready[i].first, FromEpoll(ready[i].second));
  const Entry& e = ready.front().first;
  {
    std::lock_guard lock(e->mu);
    e->events |= FromEpoll(ready.front().second);
    if (e->cancelled || e->queued) return;
    e->queued = true;
  }
  Run(e);
}


void EventLoop::Impl::ArmTimer() {
  std::chrono::steady_clock::time_point next;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty()) {
      armed_at_ = std::chrono::steady_clock::time_point::max();
      timer_.cancel();
      return;
    }
    next = timers_.begin()->first.first;
    armed_at_ = next;
  }
  timer_.expires_at(next);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec != boost::asio::error::operation_aborted) OnTimer();
  });
}

void EventLoop::Impl::OnTimer() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  for (auto& e : due) Fire(e, 0);
  ArmTimer();
}

void EventLoop::Impl::Stop() {
  pool.Stop();
  Task loop;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      ioc.stop();
      loop = std::move(loop_task_);
    }
  }
  loop.Join();
  {
    // What is pending waits in the io_context for the next start.
    std::lock_guard lock(mu_);
    if (running_) {
      running_ = false;
      ioc.restart();
    }
  }
  // The loop's last callbacks may have handed work on.
  pool.Stop();
}

LoopRegistration& LoopRegistration::operator=(LoopRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool LoopRegistration::Reset() {
  if (!entry_) return false;
  Entry e = std::move(entry_);
  bool prevented;
  std::function<void(uint32_t)> drop;  // destroyed after the lock is released
  {
    std::unique_lock lock(e->mu);
    prevented = !e->ran && !e->cancelled;
    e->cancelled = true;
    const int self = tl_running_entry == e.get() ? 1 : 0;
    if (e->runs > self) e->cv.wait(lock, [&] { return e->runs <= self; });
    // A callback unregistering itself still runs: it drops its function once it returns.
    if (e->runs == 0) drop = std::move(e->fn);
  }
  e->loop->Remove(e);
  return prevented;
}

bool LoopRegistration::Rearm() { return entry_ && entry_->loop->Rearm(*entry_); }

bool LoopRegistration::WatchFor(uint32_t events) { return entry_ && entry_->loop->WatchFor(*entry_, events); }

void SetStallHook(StallHook hook) {
  std::lock_guard lock(StallHookMutex());
  TheStallHook() = std::move(hook);
}

EventLoop::EventLoop() : impl_(std::make_shared<Impl>()) {}

namespace {
std::atomic<bool> processLoopMade{false};
}  // namespace

EventLoop& EventLoop::Process() {
  static NoDestructor<EventLoop> loop;  // registrations may outlive static destruction
  static const bool made = (processLoopMade.store(true, std::memory_order_relaxed), true);
  (void)made;
  return *loop;
}

bool EventLoop::ProcessMade() { return processLoopMade.load(std::memory_order_relaxed); }

LoopRegistration EventLoop::WatchFd(const char* name, int fd, uint32_t events, std::function<void(uint32_t)> fn,
                                    RunOn on) {
  auto e = std::make_shared<LoopEntry>(impl_.get(), name, EntryKind::kFd, on, std::move(fn));
  e->fd = fd;
  e->epoll_events = EpollMask(events);
  return impl_->Add(std::move(e));
}

LoopRegistration EventLoop::WatchFdOnce(const char* name, int fd, uint32_t events, std::function<void(uint32_t)> fn,
                                        RunOn on) {
  auto e = std::make_shared<LoopEntry>(impl_.get(), name, EntryKind::kFd, on, std::move(fn));
  e->fd = fd;
  e->epoll_events = EpollMask(events);
  e->once = true;
  return impl_->Add(std::move(e));
}

LoopRegistration EventLoop::WatchFdEdges(const char* name, int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  auto e = std::make_shared<LoopEntry>(impl_.get(), name, EntryKind::kFd, RunOn::kLoop, std::move(fn));
  e->fd = fd;
  e->epoll_events = EdgeMask(events);
  e->edges = true;
  return impl_->Add(std::move(e));
}

LoopRegistration EventLoop::WatchChild(const char* name, int pidfd, std::function<void()> fn, RunOn on) {
  // A pidfd stays readable once its process has exited.
  return WatchFdOnce(name, pidfd, kLoopReadable, [fn = std::move(fn)](uint32_t) { fn(); }, on);
}

LoopRegistration EventLoop::At(const char* name, std::chrono::steady_clock::time_point when, std::function<void()> fn,
                               RunOn on) {
  auto e = std::make_shared<LoopEntry>(impl_.get(), name, EntryKind::kTimer, on,
                                       [fn = std::move(fn)](uint32_t) { fn(); });
  e->when = when;
  return impl_->Add(std::move(e));
}

LoopRegistration EventLoop::After(const char* name, Duration d, std::function<void()> fn, RunOn on) {
  return At(name, std::chrono::steady_clock::now() + d, std::move(fn), on);
}

LoopRegistration EventLoop::Post(const char* name, std::function<void()> fn, RunOn on) {
  return impl_->Add(std::make_shared<LoopEntry>(impl_.get(), name, EntryKind::kPost, on,
                                                [fn = std::move(fn)](uint32_t) { fn(); }));
}

LoopRegistration EventLoop::WhenDone(const char* name, const Context& ctx, std::function<void()> fn, RunOn on) {
  auto e = std::make_shared<LoopEntry>(impl_.get(), name, EntryKind::kContext, on,
                                       [fn = std::move(fn)](uint32_t) { fn(); });
  e->ctx = ctx;
  return impl_->Add(std::move(e));
}

void EventLoop::Stop() { impl_->Stop(); }

void EventLoop::ThenOnThisWorker(const char* name, std::function<void()> fn) {
  if (detail::LeaveForThisWorker(name, fn)) return;
  detail::RunOnPool(name, std::move(fn));
}

void detail::RunOnPool(const char* name, std::function<void()> fn) {
  EventLoop::Process().impl_->pool.Submit([name, fn = std::move(fn)] {
    detail::NameThread(name);
    try {
      fn();
    } catch (...) {
      ReportPanic(name, CurrentExceptionAsPanic());
    }
  });
}

LongWork::LongWork() {
  if (!detail::OnPoolWorker() || tl_long_depth++ > 0) return;
  counted_ = true;
  EventLoop::Process().impl_->pool.BeginLong();
}

LongWork::~LongWork() {
  if (!detail::OnPoolWorker()) return;
  --tl_long_depth;
  if (counted_) EventLoop::Process().impl_->pool.EndLong();
}

struct PoolJob::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

PoolJob::PoolJob(const char* name, std::function<void()> fn) : st_(std::make_shared<State>()) {
  EventLoop::Process().impl_->pool.Submit(
      [name, fn = std::move(fn), st = st_]() mutable {
        detail::NameThread(name);
        {
          LongWork long_work;
          try {
            fn();
          } catch (...) {
            ReportPanic(name, CurrentExceptionAsPanic());
          }
          fn = nullptr;  // its captures go before the owner hears it has run
        }
        std::lock_guard lock(st->mu);
        st->done = true;
        st->cv.notify_all();
      },
      /*must_run=*/true);
}

PoolJob& PoolJob::operator=(PoolJob&& other) noexcept {
  if (this != &other) {
    Join();
    st_ = std::move(other.st_);
  }
  return *this;
}

void PoolJob::Join() {
  if (!st_) return;
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->done; });
  lock.unlock();
  st_.reset();
}

void EventLoop::SetStallThreshold(Duration d) {
  impl_->stall_threshold_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

bool EventLoop::OnLoopThread() { return tl_on_loop; }

bool EventLoop::OnWorker() { return detail::OnPoolWorker(); }

}  // namespace norvak::base
