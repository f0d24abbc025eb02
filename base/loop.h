// The process's event loop: waiting is a registration, not a thread.
//
// One loop thread waits for every descriptor, timer, child exit and context end the process has
// registered, and hands each event on to a bounded pool of workers, where handlers run
// synchronously and may block. A handler that is short and never blocks (cancel a context,
// close a descriptor, post more work) may ask to run on the loop thread itself; the stall
// detector reports one that holds the loop longer than a threshold, with the stack it was in.
//
// Every registration is owned: destroying or resetting it unregisters the callback, and once
// that has returned the callback is not running and never runs again (called from the callback
// itself it cannot wait: the callback then just never runs again). Captures of the callback are
// released by then too, so a callback may use what its owner owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/no_destructor.h"
#include "base/time.h"

namespace norvak::base {

// What a descriptor watch waits for, and what it reports: the events that occurred.
enum LoopEvent : uint32_t {
  kLoopReadable = 1u << 0,
  kLoopWritable = 1u << 1,
  // The peer hung up (closed, or shut its writing side down); reported whether asked for or not.
  kLoopHangup = 1u << 2,
  kLoopError = 1u << 3,
};

// Where a callback runs.
enum class RunOn {
  // A worker of the pool: the callback may block.
  kPool,
  // The loop thread: only for what is short and never blocks.
  kLoop,
};

namespace detail {
struct LoopEntry;
// Runs fn on a worker of the process's event loop, unowned: for base's own callbacks whose
// captures own all they use.
void RunOnPool(const char* name, std::function<void()> fn);
}  // namespace detail

class [[nodiscard]] LoopRegistration {
 public:
  LoopRegistration() = default;
  explicit LoopRegistration(std::shared_ptr<detail::LoopEntry> entry) : entry_(std::move(entry)) {}
  LoopRegistration(LoopRegistration&& other) noexcept = default;
  LoopRegistration& operator=(LoopRegistration&& other) noexcept;
  LoopRegistration(const LoopRegistration&) = delete;
  LoopRegistration& operator=(const LoopRegistration&) = delete;
  ~LoopRegistration() { Reset(); }

  // Unregisters; returns true when that kept the callback from running even once.
  bool Reset();
  // Watches the descriptor of a WatchFdOnce registration again, for one more call: one system
  // call where a new watch costs an unregistering and a registering. Called from the callback
  // (an accept loop, once it has taken its connection), the next call may start on another
  // worker before this one returns. The descriptor must still be open. False when this is no
  // once-watch, it is reset, or its callback has ended without asking for another call.
  bool Rearm();
  // Changes what an edge watch (WatchFdEdges) waits for, from its owner while the descriptor is
  // open: a connection being served needs to hear of its peer's hang-up but not of every byte
  // that comes, which would wake the loop for nothing. What is ready already among the new
  // events is reported at once. False when this is no edge watch or it is reset.
  bool WatchFor(uint32_t events);
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  std::shared_ptr<detail::LoopEntry> entry_;
};

// A callback that held the loop thread longer than the threshold.
struct LoopStall {
  std::string name;  // the registration's
  Duration held{0};
  std::string stack;  // where it was when the threshold passed
};
// Receives every stall, on a worker of the pool once the callback has returned (the stack is
// the loop thread's, formatted there so that the report never holds the loop). The default writes
// "event loop held for <d> by <name>" and the stack to standard error; the logger installs
// its own.
using StallHook = std::function<void(const LoopStall&)>;
void SetStallHook(StallHook hook);

// Held by a pool worker through work that may wait long (a stream, a proxied exchange that the
// engine answers when it likes, a wait for a lock): the worker then does not count against the
// pool's bound, so long waits cannot keep short requests from a worker. Off the pool it does
// nothing; held twice on one worker it counts once.
class [[nodiscard]] LongWork {
 public:
  LongWork();
  ~LongWork();
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;

 private:
  bool counted_ = false;
};

// Work its owner waits for, run on a worker of the pool instead of a thread of its own (a
// request's writer beside the reading of its answer, one direction of a copy). It always runs,
// whatever the pool's bound, and holds LongWork meanwhile: an owner on a worker waiting for it
// could otherwise wait for a worker that its own wait keeps busy. Destroying it joins it.
class [[nodiscard]] PoolJob {
 public:
  PoolJob() = default;
  // `name` is a literal, as for the loop's registrations.
  PoolJob(const char* name, std::function<void()> fn);
  PoolJob(PoolJob&&) noexcept = default;
  PoolJob& operator=(PoolJob&& other) noexcept;
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;
  ~PoolJob() { Join(); }

  // Waits for the function to have returned; no-op when empty or joined already.
  void Join();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

class EventLoop {
 public:
  // The loop of the process, started on first use. StopProcessTasks stops it once the process's
  // tasks have stopped (what is queued for the pool runs first); the next use starts it again,
  // and registrations live across a stop fire after it.
  static EventLoop& Process();
  // Whether this process (or the one it was forked from) has made the process loop: a child
  // forked after that has the loop without its threads.
  static bool ProcessMade();
  // Workers the pool runs at most, but for those in LongWork and running a PoolJob.
  static constexpr size_t kMaxWorkers = 256;

  // Names are literals (kept, not copied): the pool's worker carries the name of the callback
  // it runs, for top -H, perf and gdb.
  //
  // Calls fn with the events that occurred each time fd becomes ready for one of events (any
  // of kLoopReadable, kLoopWritable, kLoopHangup), one call at a time: the watch waits again once
  // fn has returned, so fn consumes what made fd ready. Unregister before closing fd: epoll
  // knows a descriptor by its number.
  LoopRegistration WatchFd(const char* name, int fd, uint32_t events, std::function<void(uint32_t)> fn,
                           RunOn on = RunOn::kPool);
  // Calls fn once, when fd first becomes ready for one of events: for what stays ready once it
  // has happened (a hang-up, a process's exit), or what fn arms again itself (Rearm).
  LoopRegistration WatchFdOnce(const char* name, int fd, uint32_t events, std::function<void(uint32_t)> fn,
                               RunOn on = RunOn::kPool);
  // Calls fn on the loop thread with the events that occurred, each time new ones occur
  // (edge-triggered): the descriptor stays registered from the first call to the last, so a
  // connection that waits, is served and waits again costs the loop no call of epoll_ctl. What
  // fn leaves unread is not reported again until more comes; fn is short and never blocks (it
  // hands the work on), and a hang-up is reported whether asked for or not.
  LoopRegistration WatchFdEdges(const char* name, int fd, uint32_t events, std::function<void(uint32_t)> fn);
  // Calls fn once a pidfd reports its process's exit.
  LoopRegistration WatchChild(const char* name, int pidfd, std::function<void()> fn, RunOn on = RunOn::kPool);
  // Calls fn once at when (at once when it has passed).
  LoopRegistration At(const char* name, std::chrono::steady_clock::time_point when, std::function<void()> fn,
                      RunOn on = RunOn::kPool);
  LoopRegistration After(const char* name, Duration d, std::function<void()> fn, RunOn on = RunOn::kPool);
  // Calls fn once, as soon as a worker (or the loop thread) is free.
  LoopRegistration Post(const char* name, std::function<void()> fn, RunOn on = RunOn::kPool);
  // Calls fn once ctx is done (soon after, when it already is).
  LoopRegistration WhenDone(const char* name, const Context& ctx, std::function<void()> fn, RunOn on = RunOn::kPool);

  // Runs fn on the calling worker as soon as the callback it runs has returned, before the
  // worker takes other work: for what a callback starts but its registration must not wait for
  // (a connection an accept took, served while the next accept may replace the watch), at no
  // cost of a hand-over to another worker. Off the pool, fn is posted to it.
  static void ThenOnThisWorker(const char* name, std::function<void()> fn);

  // Joins the loop thread and the pool's workers, after they have run what was queued.
  void Stop();
  // Callbacks on the loop thread taking longer than this are reported (default 100 ms).
  void SetStallThreshold(Duration d);

  // True on the loop thread, where nothing may block.
  static bool OnLoopThread();
  // True on a worker of the pool.
  static bool OnWorker();

  struct Impl;

 private:
  friend class NoDestructor<EventLoop>;
  friend void detail::RunOnPool(const char* name, std::function<void()> fn);
  friend class LongWork;
  friend class PoolJob;
  EventLoop();
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvak::base
