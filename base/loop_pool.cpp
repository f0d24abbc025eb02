#include "base/loop_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/panic.h"
#include "base/stack.h"

namespace norvak::base::detail {

namespace {

thread_local bool tl_on_worker = false;
// What ThenOnThisWorker left for the worker once its callback has returned.
thread_local std::vector<std::pair<const char*, std::function<void()>>>* tl_then = nullptr;

void RunThens(std::vector<std::pair<const char*, std::function<void()>>>& thens) {
  while (!thens.empty()) {
    auto [name, fn] = std::move(thens.front());
    thens.erase(thens.begin());
    NameThread(name);
    try {
      fn();
    } catch (...) {
      ReportPanic(name, CurrentExceptionAsPanic());
    }
  }
}

}  // namespace

bool OnPoolWorker() { return tl_on_worker; }

bool LeaveForThisWorker(const char* name, std::function<void()>& fn) {
  if (tl_then == nullptr) return false;
  tl_then->emplace_back(name, std::move(fn));
  return true;
}

int Pool::Attach(int loop_set, RunLedFn run_led) {
  loop_set_ = loop_set;
  pool_set_ = epoll_create1(EPOLL_CLOEXEC);
  poke_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kPokeId;
  if (pool_set_ < 0 || poke_ < 0 || epoll_ctl(pool_set_, EPOLL_CTL_ADD, poke_, &ev) != 0)
    ThrowPanic(Sprintf("event loop: the pool's epoll set: %s", std::strerror(errno)));
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kNestId;
  if (epoll_ctl(loop_set_, EPOLL_CTL_ADD, pool_set_, &ev) != 0)
    ThrowPanic(Sprintf("event loop: watching the pool's epoll set: %s", std::strerror(errno)));
  run_led_ = std::move(run_led);
  return pool_set_;
}

void Pool::Submit(std::function<void()> fn, bool must_run) {
  Wake wake;
  {
    std::lock_guard lock(mu_);
    (must_run ? must_ : queue_).push_back(std::move(fn));
    wake = Cover();
  }
  // Outside the lock: the woken worker takes it first thing.
  Deliver(wake);
}

void Pool::BeginLong() {
  std::lock_guard lock(mu_);
  ++long_;
  // A job waiting only for the bound can have a worker now.
  if (Queued() > idle_ && Counted() < kMaxWorkers) Spawn();
}

void Pool::EndLong() {
  std::lock_guard lock(mu_);
  --long_;
}

void Pool::Stop() {
  std::list<Task> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : waiting_) w->cv.notify_one();
    if (leading_) Poke();
    workers.swap(workers_);
    workers.splice(workers.end(), ended_);
  }
  workers.clear();  // joins: each runs what is queued before it ends
  std::lock_guard lock(mu_);
  stopping_ = false;
  // Work posted as the last workers left: serve it after all.
  if (Queued() > 0) Spawn();
}

void Pool::NestFired() {
  std::lock_guard lock(mu_);
  nest_armed_ = false;
}

void Pool::NestHarvested() {
  std::lock_guard lock(mu_);
  if (!leading_) ArmNest(true);
}

void Pool::DrainPoke() {
  uint64_t v;
  [[maybe_unused]] ssize_t r = read(poke_, &v, sizeof v);
}

void Pool::Deliver(const Wake& wake) {
  if (wake.w) wake.w->cv.notify_one();
  if (wake.poke) Poke();
}

void Pool::Poke() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(poke_, &one, sizeof one);
}

// With mu_ held: whom the caller is to wake once it has let go of the lock. Only one wake-up
// is under way at a time, and each woken worker that finds more queued wakes the next: a burst
// of posts from the loop thread costs it one wake-up, not one per post, and no worker wakes to
// find nothing.
// The worker woken is the follower that waited the shortest: its processor is likely still
// awake (on a virtual machine one idle for long sleeps deeply, and its wake-up costs tens of
// microseconds), and the others can reach their idle end. The leader is woken only when no
// follower waits: it hands its place back first.
Pool::Wake Pool::WakeOne() {
  if (waking_ > 0) return {};
  if (!waiting_.empty()) {
    ++waking_;
    std::shared_ptr<Waiter> w = std::move(waiting_.back());
    waiting_.pop_back();
    w->woken = true;
    return {std::move(w)};
  }
  if (leading_ && !poked_) {
    ++waking_;
    poked_ = true;
    return {nullptr, true};
  }
  return {};
}

// A woken worker counts as idle until it has taken the lock: each idle worker covers one queued
// job, so a second post right after the first starts a worker of its own instead of waiting
// behind the same one. A job that must run starts one past the bound.
Pool::Wake Pool::Cover() {
  if (Queued() <= idle_) return WakeOne();
  if (!must_.empty() || Counted() < kMaxWorkers) Spawn();
  return {};
}

// With mu_ held. An armed registration that has fired is disarmed by epoll itself; one armed
// while the set has events fires at once.
void Pool::ArmNest(bool arm) {
  if (nest_armed_ == arm) return;
  epoll_event ev{};
  ev.events = EPOLLONESHOT | (arm ? uint32_t{EPOLLIN} : 0u);
  ev.data.u64 = kNestId;
  epoll_ctl(loop_set_, EPOLL_CTL_MOD, pool_set_, &ev);
  nest_armed_ = arm;
}

void Pool::Spawn() {
  auto it = workers_.emplace(workers_.end());
  // The worker takes the lock first, which the caller holds until `it` is valid.
  *it = Task("loop worker", [this, it] { Work(it); });
}

void Pool::Work(std::list<Task>::iterator self) {
  tl_on_worker = true;
  std::vector<std::pair<const char*, std::function<void()>>> thens;
  tl_then = &thens;
  struct Unset {
    ~Unset() { tl_then = nullptr; }
  } unset;
  bool named_idle = true;  // a new worker is "loop worker" already
  // One for the worker's life, taken up again at each idle moment: a worker goes idle after
  // nearly every job. A wake-up still being delivered to an earlier moment only wakes it to
  // look again.
  const auto me = std::make_shared<Waiter>();
  std::unique_lock lock(mu_);
  for (;;) {
    if (Queued() == 0 && !stopping_ && !leading_) {
      if (Lead(lock, self, named_idle) == Led::kEnd) return;
      continue;
    }
    if (Queued() == 0) {
      if (stopping_) return;  // Stop holds our Task and joins it
      ++idle_;
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = now + kIdle;
      // Idle for a moment, it is a "loop worker" again: a thread still carrying the name of
      // what it ran would look like one waiting for it. A worker busy again within the moment
      // (one serving a client's calls one after another) keeps its name, which spares two
      // system calls per job.
      auto rename_at = named_idle ? deadline : now + kKeepName;
      bool timed_out = false;
      me->woken = false;
      waiting_.push_back(me);
      // A wake-up may come while the lock is let go for the rename below, its notice then
      // lost: it is looked for before each wait, or the worker would sleep through it to its
      // deadline while every later post, seeing a wake-up under way, woke nobody.
      while (!stopping_ && Queued() == 0 && !timed_out && !me->woken) {
        timed_out = me->cv.wait_until(lock, rename_at) == std::cv_status::timeout;
        if (me->woken) break;
        if (timed_out && !named_idle) {
          // Outside the lock; a job that came meanwhile is taken before the next wait.
          lock.unlock();
          NameThread("loop worker");
          lock.lock();
          named_idle = true;
          rename_at = deadline;
          timed_out = std::chrono::steady_clock::now() >= deadline;
        }
      }
      if (me->woken) {
        --waking_;  // the wake-up under way has ended
      } else {
        std::erase(waiting_, me);
      }
      --idle_;
      if (timed_out && Queued() == 0 && !stopping_ && workers_.size() > kWarm) {
        Retire(lock, self);
        return;
      }
      continue;
    }
    named_idle = false;
    auto& from = must_.empty() ? queue_ : must_;
    auto fn = std::move(from.front());
    from.pop_front();
    Wake wake = Queued() > 0 ? WakeOne() : Wake{};
    lock.unlock();
    Deliver(wake);
    fn();
    fn = nullptr;  // its captures go before the lock is taken again
    RunThens(thens);
    lock.lock();
  }
}

// A thread's end can take long (its thread-local destructors, the sanitizers' clean-up, a busy
// machine's scheduler), and whoever joins it waits for all of it: a poster that joined ended
// workers could be the loop thread, held meanwhile. So each worker that ends joins the one that
// ended before it, on its own way out, and Stop joins the last.
void Pool::Retire(std::unique_lock<std::mutex>& lock, std::list<Task>::iterator self) {
  std::list<Task> before;
  before.swap(ended_);
  ended_.splice(ended_.end(), workers_, self);
  lock.unlock();
  before.clear();
}

Pool::Led Pool::Lead(std::unique_lock<std::mutex>& lock, std::list<Task>::iterator self, bool& named_idle) {
  leading_ = true;
  ++idle_;
  ArmNest(false);
  auto now = std::chrono::steady_clock::now();
  auto deadline = now + kIdle;
  auto rename_at = named_idle ? deadline : now + kKeepName;
  epoll_event evs[kLeadBatch];
  int got = 0;  // events of descriptors, the poke left out
  for (;;) {
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(rename_at - now).count();
    lock.unlock();
    int n = epoll_wait(pool_set_, evs, kLeadBatch, static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 1 << 30)));
    got = 0;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kPokeId) {
        DrainPoke();
      } else {
        evs[got++] = evs[i];
      }
    }
    lock.lock();
    if (got > 0 || stopping_ || poked_ || Queued() > 0) break;
    now = std::chrono::steady_clock::now();
    if (now < rename_at) continue;  // interrupted, or a poke seen late
    if (!named_idle) {
      lock.unlock();
      NameThread("loop worker");
      lock.lock();
      named_idle = true;
      rename_at = deadline;
      continue;
    }
    if (workers_.size() > kWarm) {
      // Idle long enough to end; the loop thread watches in its place.
      leading_ = false;
      --idle_;
      ArmNest(true);
      Retire(lock, self);
      return Led::kEnd;
    }
    deadline = now + kIdle;
    rename_at = deadline;
  }
  leading_ = false;
  --idle_;
  if (poked_) {
    poked_ = false;
    --waking_;  // the poke under way has ended
  }
  ArmNest(true);
  // Work queued meanwhile (the poke's) must not wait behind the callback this worker runs.
  const Wake more = got > 0 && Queued() > 0 ? Cover() : Wake{};
  lock.unlock();
  Deliver(more);
  if (got > 0) {
    named_idle = false;
    run_led_(evs, got);
    if (tl_then != nullptr) RunThens(*tl_then);
  }
  lock.lock();
  return Led::kAgain;
}

}  // namespace norvak::base::detail
