// The event loop's pool of workers; only the loop itself uses it.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/loop.h"
#include "base/task.h"

namespace norvak::base::detail {

// True on a worker of the pool.
bool OnPoolWorker();
// Leaves fn for the calling worker to run once the callback it runs has returned; false off
// the pool, where fn is left untouched.
bool LeaveForThisWorker(const char* name, std::function<void()>& fn);

// Workers start when work waits and none is free, up to a bound; one idle for a while ends,
// but for one kept warm: a thread start costs tens to hundreds of microseconds. Workers in
// LongWork do not count against the bound, and jobs that must run (PoolJob) are taken first and
// start a worker past it.
//
// The descriptors whose callbacks run on the pool have an epoll set of their own, and one idle
// worker, the leader, waits on it itself and runs the first callback it finds there: a
// connection that arrives on an idle process wakes one thread, not the loop thread and then a
// worker (each wake-up of an idle processor costs tens of microseconds on a virtual machine).
// The others wait as before for work handed to them. Before the leader runs a callback it hands
// its place back to the loop thread, whose set holds the pool's as one more descriptor, armed
// only while no worker waits on it: waking a follower to lead instead would cost a wake-up per
// event, and the next idle worker takes the place again.
class Pool {
 public:
  static constexpr size_t kMaxWorkers = EventLoop::kMaxWorkers;
  static constexpr size_t kWarm = 1;
  static constexpr auto kIdle = std::chrono::seconds(3);
  static constexpr auto kKeepName = std::chrono::milliseconds(20);
  // Events a leader takes at once: it runs one and hands the others on.
  static constexpr int kLeadBatch = 16;
  // The pool set's registration in the loop's set, and the poke's in the pool set.
  static constexpr uint64_t kNestId = 0;
  static constexpr uint64_t kPokeId = 0;

  // Runs, on the leader, the callbacks of what it took from the pool's set.
  using RunLedFn = std::function<void(const epoll_event* evs, int n)>;
  // Makes the pool's set, with the poke (an eventfd) in it as kPokeId, and puts it into the
  // loop's set as kNestId, armed. Returns the pool's set, for the watches whose callbacks run on
  // the pool.
  int Attach(int loop_set, RunLedFn run_led);

  void Submit(std::function<void()> fn, bool must_run = false);
  // A worker starts or ends long work.
  void BeginLong();
  void EndLong();
  void Stop();

  // On the loop thread: the pool's set reported events, and its registration is disarmed.
  void NestFired();
  // On the loop thread, once it has taken what the pool's set had: it watches the set again
  // unless a worker does.
  void NestHarvested();
  // Reads a poke that nobody needs any more.
  void DrainPoke();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  // A wake-up to deliver once the lock is let go of: a follower's, or the leader's poke.
  struct Wake {
    std::shared_ptr<Waiter> w;
    bool poke = false;
  };
  enum class Led { kAgain, kEnd };

  size_t Queued() const { return queue_.size() + must_.size(); }
  size_t Counted() const { return workers_.size() - long_; }
  void Deliver(const Wake& wake);
  void Poke();
  Wake WakeOne();
  // With mu_ held, when work is queued: a worker for it, woken or started.
  Wake Cover();
  void ArmNest(bool arm);
  void Spawn();
  void Work(std::list<Task>::iterator self);
  // With the lock held by a worker that ends: it leaves the running workers, and joins the one
  // that ended before it once the lock is let go of.
  void Retire(std::unique_lock<std::mutex>& lock, std::list<Task>::iterator self);
  // Idle with nobody leading: waits on the pool's set until a descriptor there is ready, work
  // is queued or the stop comes, then hands the place back and runs what it found.
  Led Lead(std::unique_lock<std::mutex>& lock, std::list<Task>::iterator self, bool& named_idle);

  int loop_set_ = -1;
  int pool_set_ = -1;
  int poke_ = -1;
  RunLedFn run_led_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiting_;  // idle followers, the last to wait on top
  std::deque<std::function<void()>> queue_;
  std::deque<std::function<void()>> must_;
  std::list<Task> workers_;
  std::list<Task> ended_;  // the last worker that ended, joined by the next or by Stop
  size_t idle_ = 0;    // followers and the leader
  size_t waking_ = 0;  // wake-ups sent that no worker has woken from yet
  size_t long_ = 0;    // workers in LongWork
  bool stopping_ = false;
  bool leading_ = false;    // a worker waits on the pool's set
  bool poked_ = false;      // the leader is poked for queued work and has not seen it yet
  bool nest_armed_ = true;  // the loop thread watches the pool's set
};

}  // namespace norvak::base::detail
