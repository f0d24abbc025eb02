// The bounded pool of workers under the process's event loop (loop.h), and the set of the
// watches its idle workers wait on themselves. Only the loop includes it.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/panic.h"
#include "base/task.h"

namespace norvak::base::detail {

inline constexpr size_t kLoopMaxWorkers = 256;

inline thread_local bool tl_on_worker = false;
// What ThenOnThisWorker left for the worker once its callback has returned.
struct Then {
  const char* name;
  std::function<void()> fn;
};
inline thread_local std::vector<Then>* tl_then = nullptr;

inline void RunThens(std::vector<Then>& thens) {
  while (!thens.empty()) {
    Then t = std::move(thens.front());
    thens.erase(thens.begin());
    detail::NameThread(t.name);
    try {
      t.fn();
    } catch (...) {
      ReportPanic(t.name, CurrentExceptionAsPanic());
    }
  }
}
// Workers start when work waits and none is free, up to a bound; one idle for a while ends,
// but for one kept warm: a thread start costs tens to hundreds of microseconds. Workers in
// LongWork do not count against the bound, and jobs that must run (PoolJob) are taken first and
// start a worker past it.
//
// Watches that run on a waiting worker (listeners) live in a set of their own, which one idle
// worker, the leader, waits on itself: the worker that sees a connection accepts and serves it,
// with no wake-up of the loop thread and no hand-over to another worker on the way. As it goes
// to work it wakes (or starts) another to lead, off the connection's path; the other idle
// workers wait on their own condition as before, and the leader is woken for a job only when
// none of them is idle.
class LoopPool {
 public:
  LoopPool() {
    direct_fd_ = epoll_create1(EPOLL_CLOEXEC);
    kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (direct_fd_ < 0 || kick_fd_ < 0) ThrowPanic(Sprintf("event loop: worker set: %s", std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // entries' ids start at 1
    epoll_ctl(direct_fd_, EPOLL_CTL_ADD, kick_fd_, &ev);
  }
  ~LoopPool() {
    close(kick_fd_);
    close(direct_fd_);
  }
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The set of the watches that run on the worker waiting for them, and what runs an event
  // of one there (with the entry's id).
  int DirectFd() const { return direct_fd_; }
  void OnDirect(std::function<void(uint64_t, uint32_t)> fn) { on_direct_ = std::move(fn); }
  // A watch joins or leaves the workers' set: while it holds any, an idle worker waits on it.
  void AddDirect() {
    {
      std::lock_guard lock(mu_);
      ++direct_;
    }
    Resume();
  }
  // After a stop: a worker waits on the set again while it holds watches.
  void Resume() {
    Wake wake;
    {
      std::lock_guard lock(mu_);
      wake = Next(/*start=*/true);
    }
    Notify(wake);
  }
  void RemoveDirect() {
    std::lock_guard lock(mu_);
    --direct_;
  }

  static constexpr size_t kMaxWorkers = kLoopMaxWorkers;
  static constexpr size_t kWarm = 1;
  static constexpr auto kIdle = std::chrono::seconds(3);
  static constexpr auto kKeepName = std::chrono::milliseconds(20);

  void Submit(std::function<void()> fn, bool must_run = false) {
    std::list<Task> ended;
    Wake wake;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      (must_run ? must_ : queue_).push_back(std::move(fn));
      // A woken worker counts as idle until it has taken the lock: each idle worker covers one
      // queued job, so a second post right after the first starts a worker of its own instead of
      // waiting behind the same one.
      if (Queued() <= idle_) {
        wake = WakeOne();
      } else if (Queued() <= idle_ + starting_ && !must_run) {
        // A worker on its way takes it: a burst posted faster than threads start does not
        // start a thread per post.
      } else if (must_run || Counted() < kMaxWorkers) {
        Spawn();
      }
    }
    // Outside the lock: the woken worker takes it first thing. Ended workers join outside it
    // too, as they take it on their way out.
    Notify(wake);
  }

  // A worker starts or ends long work.
  void BeginLong() {
    std::lock_guard lock(mu_);
    ++long_;
    // A job waiting only for the bound can have a worker now, and so can the direct set, whose
    // next connection must not wait for the long work to end.
    if ((Queued() > idle_ || (NeedLeader() && waking_ == 0 && starting_ == 0)) && Counted() < kMaxWorkers) Spawn();
  }
  void EndLong() {
    std::lock_guard lock(mu_);
    --long_;
  }

  void Stop() {
    std::list<Task> workers;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& w : waiting_) w->cv.notify_one();
      if (leader_) Kick();
      workers.swap(workers_);
      workers.splice(workers.end(), ended_);
    }
    workers.clear();  // joins: each runs what is queued before it ends
    std::lock_guard lock(mu_);
    stopping_ = false;
    // Work posted as the last workers left: serve it after all.
    if (Queued() > 0) Spawn();
  }

 private:
  size_t Queued() const { return queue_.size() + must_.size(); }

  // With mu_ held: whether the caller is to wake an idle worker once it has let go of the
  // lock. Only one wake-up is under way at a time, and each woken worker that finds more
  // queued wakes the next: a burst of posts from the loop thread costs it one wake-up, not
  // one per post, and no worker wakes to find nothing.
  // The worker woken is the one that waited the shortest: its processor is likely still awake
  // (on a virtual machine one idle for long sleeps deeply, and its wake-up costs tens of
  // microseconds), and the others can reach their idle end.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  // A worker waiting on its condition, or the leader (kick).
  struct Wake {
    std::shared_ptr<Waiter> waiter;
    bool kick = false;
    explicit operator bool() const { return waiter || kick; }
  };
  Wake WakeOne() {
    if (waking_ > 0) return {};
    Wake w;
    if (!waiting_.empty()) {
      w.waiter = std::move(waiting_.back());
      waiting_.pop_back();
      w.waiter->woken = true;
    } else if (leader_ && !kicked_) {
      kicked_ = true;
      w.kick = true;
    } else {
      return {};
    }
    ++waking_;
    return w;  // the caller notifies it once it has let go of the lock
  }
  void Notify(const Wake& w) {
    if (w.waiter) w.waiter->cv.notify_one();
    if (w.kick) Kick();
  }
  void Kick() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(kick_fd_, &one, sizeof one);
  }
  size_t Counted() const { return workers_.size() - long_; }
  bool NeedLeader() const { return direct_ > 0 && !leader_ && !stopping_; }
  // With mu_ held, as a worker goes to work: the wake-up for what is queued beyond its job, or
  // for a worker to wait on the direct set in its place. `start`: a worker starts for the set
  // when none is idle (the set has none waiting on it yet); otherwise the first worker back
  // leads.
  Wake Next(bool start = false) {
    Wake w;
    if (Queued() > 0 || NeedLeader()) w = WakeOne();
    if (!w && start && NeedLeader() && waking_ == 0 && starting_ == 0 && Counted() < kMaxWorkers) Spawn();
    return w;
  }
  // What the callbacks of a leader that had nobody to take its place left for after them, handed
  // to the pool: it goes back to the set, so that the next connection does not wait for these.
  void HandOff(std::vector<Then>& thens) {
    for (auto& t : thens) {
      Submit([t = std::move(t)] {
        detail::NameThread(t.name);
        try {
          t.fn();
        } catch (...) {
          ReportPanic(t.name, CurrentExceptionAsPanic());
        }
      });
    }
    thens.clear();
  }

  // With mu_ held: waits on the direct set as its leader (or, with work queued, only looks at
  // it, so that a pool at its bound still accepts) and runs what it saw. Returns with mu_
  // held, no longer leading.
  void Lead(std::unique_lock<std::mutex>& lock, std::vector<Then>& thens, bool& named_idle) {
    leader_ = true;
    ++idle_;
    epoll_event evs[16];
    int n = 0;
    bool work = false;
    for (;;) {
      const bool wait = Queued() == 0;
      lock.unlock();
      // A worker that has just run something keeps its name for a moment, as below.
      n = epoll_wait(direct_fd_, evs, 16, !wait ? 0 : named_idle ? -1 : static_cast<int>(kKeepName.count()));
      if (n == 0 && wait && !named_idle) {
        detail::NameThread("loop worker");
        named_idle = true;
      }
      work = false;
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 != 0) {
          work = true;
          continue;
        }
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(kick_fd_, &count, sizeof count);
      }
      lock.lock();
      if (std::exchange(kicked_, false)) --waking_;  // the wake-up under way has ended
      if (work || Queued() > 0 || stopping_) break;
    }
    leader_ = false;
    --idle_;
    // With no worker idle to lead in its place, this one hands its connections on and leads
    // again: a burst of connections then costs a hand-over each, as it would from the loop
    // thread, rather than a thread start each.
    const bool handOff = work && waiting_.empty() && !stopping_;
    Wake wake = handOff ? Wake{} : Next();
    lock.unlock();
    Notify(wake);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) continue;
      named_idle = false;
      on_direct_(evs[i].data.u64, evs[i].events);
      if (handOff) {
        HandOff(thens);
      } else {
        RunThens(thens);
      }
    }
    lock.lock();
  }

  void Spawn() {
    ++starting_;
    auto it = workers_.emplace(workers_.end());
    // The worker takes the lock first, which the caller holds until `it` is valid.
    *it = Task("loop worker", [this, it] { Work(it); });
  }

  void Work(std::list<Task>::iterator self) {
    tl_on_worker = true;
    std::vector<Then> thens;
    tl_then = &thens;
    struct Unset {
      ~Unset() { tl_then = nullptr; }
    } unset;
    bool named_idle = true;  // a new worker is "loop worker" already
    std::unique_lock lock(mu_);
    --starting_;
    bool looked = false;  // at the set, with work queued: the work comes next
    for (;;) {
      if (NeedLeader() && !(looked && Queued() > 0)) {
        looked = Queued() > 0;
        Lead(lock, thens, named_idle);
        continue;
      }
      looked = false;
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
        auto me = std::make_shared<Waiter>();
        waiting_.push_back(me);
        while (!stopping_ && Queued() == 0 && !timed_out && !NeedLeader()) {
          timed_out = me->cv.wait_until(lock, rename_at) == std::cv_status::timeout;
          if (me->woken) break;
          if (timed_out && !named_idle) {
            // Outside the lock; a job that came meanwhile is taken before the next wait.
            lock.unlock();
            detail::NameThread("loop worker");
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
          ended_.splice(ended_.end(), workers_, self);
          return;
        }
        continue;
      }
      named_idle = false;
      auto& from = must_.empty() ? queue_ : must_;
      auto fn = std::move(from.front());
      from.pop_front();
      // A leader taking a job leaves the set unwatched until the job ends, however long that
      // is: a worker starts to lead in its place when no idle one can.
      Wake wake = Next(/*start=*/true);
      lock.unlock();
      Notify(wake);
      fn();
      fn = nullptr;  // its captures go before the lock is taken again
      RunThens(thens);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiting_;  // idle workers, the last to wait on top
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> must_;
  std::list<Task> workers_;
  std::list<Task> ended_;
  size_t idle_ = 0;
  size_t waking_ = 0;  // wake-ups sent that no worker has woken from yet
  size_t starting_ = 0;  // workers started that have not taken the lock yet
  size_t long_ = 0;    // workers in LongWork
  bool stopping_ = false;
  int direct_fd_ = -1;
  int kick_fd_ = -1;  // wakes the leader: in the set under id 0
  size_t direct_ = 0;  // watches in the set
  bool leader_ = false;  // an idle worker waits on the set
  bool kicked_ = false;  // and has been woken for a job, which it has not seen yet
  std::function<void(uint64_t, uint32_t)> on_direct_;
};

}  // namespace norvak::base::detail
