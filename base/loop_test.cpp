#include "base/loop.h"

#include <dirent.h>
#include <link.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/panic.h"
#include "base/stack.h"
#include "base/task.h"
#include "base/testmain/threads.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;

// Fails a test that waits for an event that never comes, instead of hanging it.
template <typename T>
std::optional<T> Within(Channel<T>& ch, Duration d = 30s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  auto v = ch.Recv(ctx);
  cancel();
  return v;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) r = p[0], w = p[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void Put() { ASSERT_EQ(write(w, "x", 1), 1); }
  void Take() {
    char c;
    ASSERT_EQ(read(r, &c, 1), 1);
  }
};

TEST(LoopTest, DescriptorWatchFiresOncePerReadinessOnAWorker) {
  Pipe p;
  Channel<std::pair<uint32_t, bool>> calls(8);
  auto reg = EventLoop::Process().WatchFd("test watch", p.r, kLoopReadable, [&](uint32_t ev) {
    p.Take();
    calls.TrySend({ev, EventLoop::OnWorker()});
  });
  for (int i = 0; i < 3; ++i) {
    p.Put();
    auto c = Within(calls);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->first & kLoopReadable, kLoopReadable);
    EXPECT_TRUE(c->second);
  }
}


using testmain::LoopThreadWakeups;

// A descriptor that becomes ready while a worker is idle wakes that worker alone: the loop
// thread sleeps through it. Other work of the process may wake the loop thread meanwhile, so one
// call of a few without a wake-up of it is enough.
TEST(LoopTest, AnIdleWorkerTakesAPoolWatchsEventWithoutTheLoopThread) {
  Pipe p;
  Channel<bool> calls(8);
  auto reg = EventLoop::Process().WatchFd("test watch", p.r, kLoopReadable, [&](uint32_t) {
    p.Take();
    calls.TrySend(EventLoop::OnWorker());
  });
  bool quiet = false;
  for (int i = 0; i < 10 && !quiet; ++i) {
    // The worker that ran the last call waits on the watches again once it has returned.
    std::this_thread::sleep_for(20ms);
    const long before = LoopThreadWakeups();
    ASSERT_GE(before, 0) << "no thread named \"event loop\"";
    p.Put();
    auto on_worker = Within(calls);
    ASSERT_TRUE(on_worker.has_value());
    EXPECT_TRUE(*on_worker);
    quiet = LoopThreadWakeups() == before;
  }
  EXPECT_TRUE(quiet) << "the loop thread woke for each of 10 events that an idle worker could take";
}
// An edge watch stays registered: each arrival is reported once, on the loop thread, whether
// or not the callback read what came, and a hang-up is reported too.
TEST(LoopTest, EdgeWatchReportsEachArrivalOnTheLoopThreadUntilReset) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  Channel<std::pair<uint32_t, bool>> calls(8);
  auto reg = EventLoop::Process().WatchFdEdges("edges", sv[0], kLoopReadable, [&](uint32_t ev) {
    calls.TrySend({ev, EventLoop::OnLoopThread()});
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(sv[1], "x", 1), 1);  // never read: only the new arrival is reported
    auto c = Within(calls);
    ASSERT_TRUE(c.has_value()) << "arrival " << i << " was not reported";
    EXPECT_EQ(c->first & kLoopReadable, kLoopReadable);
    EXPECT_TRUE(c->second);
  }
  ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
  std::optional<std::pair<uint32_t, bool>> hung;
  while ((hung = Within(calls)) && !(hung->first & kLoopHangup)) {
  }
  ASSERT_TRUE(hung.has_value()) << "the hang-up was not reported";
  reg.Reset();  // before the descriptor closes, as epoll knows it by number
  close(sv[0]);
  close(sv[1]);
}

// An edge watch told to wait for a hang-up only stays quiet as bytes come, reports the bytes
// that came meanwhile as soon as it waits for them again, and hears of a hang-up either way.
TEST(LoopTest, AnEdgeWatchWaitsForWhatItIsToldNow) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  Channel<uint32_t> calls(8);
  auto reg = EventLoop::Process().WatchFdEdges("edges", sv[0], kLoopReadable, [&](uint32_t ev) { calls.TrySend(ev); });
  auto flushed = [] {
    // A callback posted to the loop thread after the write runs after the write's report would.
    Channel<int> done(1);
    auto flush = EventLoop::Process().Post("flush", [&] { done.TrySend(1); }, RunOn::kLoop);
    return Within(done).has_value();
  };
  ASSERT_TRUE(reg.WatchFor(kLoopHangup));
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  ASSERT_TRUE(flushed());
  EXPECT_FALSE(calls.TryRecv().has_value()) << "an arrival was reported to a watch waiting for a hang-up only";
  ASSERT_TRUE(reg.WatchFor(kLoopReadable));
  auto c = Within(calls);
  ASSERT_TRUE(c.has_value()) << "the byte that came meanwhile was not reported";
  EXPECT_EQ(*c & kLoopReadable, kLoopReadable);
  ASSERT_TRUE(reg.WatchFor(kLoopHangup));
  ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
  std::optional<uint32_t> hung;
  while ((hung = Within(calls)) && !(*hung & kLoopHangup)) {
  }
  ASSERT_TRUE(hung.has_value()) << "the hang-up was not reported";
  reg.Reset();
  EXPECT_FALSE(reg.WatchFor(kLoopReadable));
  close(sv[0]);
  close(sv[1]);
}

// A watch whose owner closed the descriptor first, and is reset only once the number belongs to
// another connection, leaves that connection's watch as it was.
TEST(LoopTest, AWatchResetAfterItsDescriptorWasClosedLeavesTheNumbersNextFileWatched) {
  for (const bool edges : {true, false}) {
    SCOPED_TRACE(edges ? "edge watch" : "level watch");
    int old_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, old_pair), 0);
    Channel<uint32_t> stale_calls(8);
    auto stale = edges ? EventLoop::Process().WatchFdEdges("stale", old_pair[0], kLoopReadable,
                                                          [&](uint32_t ev) { stale_calls.TrySend(ev); })
                       : EventLoop::Process().WatchFd("stale", old_pair[0], kLoopReadable,
                                                      [&](uint32_t ev) { stale_calls.TrySend(ev); });
    const int number = old_pair[0];
    close(old_pair[0]);
    close(old_pair[1]);
    int next[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, next), 0);
    if (next[0] != number) {
      // The number went elsewhere meanwhile: give it to the new connection all the same.
      ASSERT_EQ(dup3(next[0], number, O_CLOEXEC), number);
      close(next[0]);
      next[0] = number;
    }
    Channel<uint32_t> calls(8);
    auto watch = EventLoop::Process().WatchFdEdges("next", next[0], kLoopReadable, [&](uint32_t ev) { calls.TrySend(ev); });
    stale.Reset();
    ASSERT_EQ(write(next[1], "x", 1), 1);
    auto c = Within(calls);
    ASSERT_TRUE(c.has_value()) << "the stale watch's reset silenced the new descriptor's watch";
    EXPECT_EQ(*c & kLoopReadable, kLoopReadable);
    watch.Reset();
    close(next[0]);
    close(next[1]);
  }
}

TEST(LoopTest, HangupIsReportedAndTwoWatchesOfOneDescriptorBothFire) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Channel<uint32_t> first(4), second(4);
  auto a = EventLoop::Process().WatchFdOnce("hangup a", sv[0], kLoopHangup, [&](uint32_t ev) { first.TrySend(ev); });
  auto b = EventLoop::Process().WatchFdOnce("hangup b", sv[0], kLoopHangup, [&](uint32_t ev) { second.TrySend(ev); },
                                            RunOn::kLoop);
  close(sv[1]);
  auto ea = Within(first), eb = Within(second);
  ASSERT_TRUE(ea && eb);
  EXPECT_TRUE(*ea & kLoopHangup);
  EXPECT_TRUE(*eb & kLoopHangup);
  // Once only, though the hang-up stays: a watch armed again would have fired by the time a
  // callback posted after it has run.
  Channel<int> flushed(1);
  auto flush = EventLoop::Process().Post("flush", [&] { flushed.TrySend(1); });
  ASSERT_TRUE(Within(flushed).has_value());
  EXPECT_FALSE(first.TryRecv().has_value());
  a.Reset();
  b.Reset();
  close(sv[0]);
}

TEST(LoopTest, TimersContextsChildrenAndPosts) {
  Channel<std::string> fired(16);
  auto& loop = EventLoop::Process();
  const auto start = std::chrono::steady_clock::now();
  Channel<std::chrono::steady_clock::time_point> at(1);
  auto never = loop.After("never", 1h, [&] { fired.TrySend("1h timer"); });
  auto timer = loop.After("timer", 10ms, [&] { at.TrySend(std::chrono::steady_clock::now()); }, RunOn::kLoop);
  auto when = Within(at);
  ASSERT_TRUE(when.has_value());
  EXPECT_GE(*when - start, 10ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto when_done = loop.WhenDone("ctx", ctx, [&] { fired.TrySend(EventLoop::OnWorker() ? "ctx on worker" : "ctx"); });
  cancel();
  EXPECT_EQ(Within(fired), "ctx on worker");
  auto already = loop.WhenDone("done ctx", ctx, [&] { fired.TrySend("already done"); });
  EXPECT_EQ(Within(fired), "already done");

  auto posted = loop.Post("post", [&] { fired.TrySend(EventLoop::OnLoopThread() ? "on loop" : "off loop"); },
                          RunOn::kLoop);
  EXPECT_EQ(Within(fired), "on loop");

  pid_t pid;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  auto child = loop.WatchChild("child", pidfd, [&] { fired.TrySend("child exited"); });
  EXPECT_EQ(Within(fired), "child exited");
  child.Reset();
  close(pidfd);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

// Callbacks that wait for one another need a worker each: one posted right after another must not
// be handed to a worker that was woken for the first and has not taken it yet. The rounds grow
// past the workers the last round left idle.
// A worker carries the name of the callback it runs, for top -H, perf and gdb: each in turn,
// whatever ran on it before.
// Idle again, it is a "loop worker": what it ran has ended.
TEST(LoopTest, AWorkerCarriesTheNameOfEachCallbackItRuns) {
  auto& loop = EventLoop::Process();
  for (const char* name : {"first job", "second job", "first job"}) {
    Channel<std::pair<std::string, long>> seen(1);
    auto reg = loop.Post(name, [&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen.TrySend({buf, syscall(SYS_gettid)});
    });
    auto got = Within(seen);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, name);
    const std::string comm = "/proc/self/task/" + std::to_string(got->second) + "/comm";
    std::string now;
    for (int i = 0; i < 300 && now != "loop worker\n"; ++i) {
      std::this_thread::sleep_for(10ms);
      char buf[32] = {};
      int fd = open(comm.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;  // ended: an idle worker may
      ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      now.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!now.empty()) {
      EXPECT_EQ(now, "loop worker\n");
    }
  }
}

TEST(LoopTest, CallbacksPostedTogetherAllRunAtOnce) {
  auto& loop = EventLoop::Process();
  for (int jobs : {2, 4, 8, 16}) {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    Channel<bool> met(jobs);
    std::vector<LoopRegistration> regs;
    for (int i = 0; i < jobs; ++i) {
      regs.push_back(loop.Post("rendezvous", [&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        met.TrySend(cv.wait_for(lock, 5s, [&] { return arrived == jobs; }));
      }));
    }
    for (int i = 0; i < jobs; ++i) {
      auto all = Within(met);
      ASSERT_TRUE(all.has_value());
      EXPECT_TRUE(*all) << "of " << jobs << " callbacks posted together, " << arrived << " ran at once";
    }
  }
}

// Callbacks that block until released, as many as the pool's bound and more; each says once it runs.
struct Blockers {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  bool released = false;
  std::vector<LoopRegistration> regs;

  void Start(size_t n, bool long_work) {
    for (size_t i = 0; i < n; ++i) {
      regs.push_back(EventLoop::Process().Post("blocker", [this, long_work] {
        std::optional<LongWork> held;
        if (long_work) held.emplace();
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }));
    }
  }
  bool AllRunning(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return running == n; });
  }
  ~Blockers() {
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    regs.clear();
  }
};

// Long waits do not keep short work from a worker: callbacks in LongWork past the bound still
// leave a worker for a post, and a job its owner waits for runs even when the bound is reached.
TEST(LoopTest, LongWorkAndJobsRunPastThePoolsBound) {
  constexpr size_t kBound = EventLoop::kMaxWorkers;
  struct Case {
    const char* name;
    bool long_work;
    bool job;  // a PoolJob instead of a post
  };
  for (const Case& c : {Case{"post beside long work", true, false}, Case{"job beside a full pool", false, true}}) {
    SCOPED_TRACE(c.name);
    Blockers blockers;
    const size_t n = c.long_work ? kBound + 44 : kBound;
    blockers.Start(n, c.long_work);
    ASSERT_TRUE(blockers.AllRunning(n)) << blockers.running << " of " << n << " ran";
    Channel<int> ran(1);
    if (c.job) {
      PoolJob job("job", [&] { ran.TrySend(1); });
      job.Join();
      EXPECT_TRUE(ran.TryRecv().has_value());
    } else {
      auto post = EventLoop::Process().Post("short", [&] { ran.TrySend(1); });
      EXPECT_TRUE(Within(ran).has_value());
    }
  }
}

// What a worker's thread does on its way out, after it has left the pool: here it waits for
// the test, as a slow end would (thread-local destructors, a busy machine's scheduler).
struct SlowExit {
  std::mutex mu;
  std::condition_variable cv;
  bool exiting = false, released = false, gave_up = false;
};
SlowExit& TheSlowExit() {
  static SlowExit* s = new SlowExit;  // outlives every worker, the last one joined at exit
  return *s;
}
struct EndsSlowly {
  bool armed = false;
  ~EndsSlowly() {
    if (!armed) return;
    auto& s = TheSlowExit();
    std::unique_lock lock(s.mu);
    s.exiting = true;
    s.cv.notify_all();
    s.gave_up = !s.cv.wait_for(lock, 5s, [&] { return s.released; });
  }
};

// A worker ends once idle for a while; whoever joins its thread waits for the thread's end.
// That is never the loop thread handing out the next callback.
TEST(LoopTest, AWorkerThatEndsSlowlyHoldsNeitherTheLoopNorThePoster) {
  auto& s = TheSlowExit();
  {
    // Two workers at once: the pool keeps one warm, the other ends.
    Blockers blockers;
    std::vector<LoopRegistration> regs;
    for (int i = 0; i < 2; ++i) {
      regs.push_back(EventLoop::Process().Post("ends slowly", [&blockers] {
        thread_local EndsSlowly ends;
        ends.armed = true;
        std::unique_lock lock(blockers.mu);
        ++blockers.running;
        blockers.cv.notify_all();
        blockers.cv.wait(lock, [&] { return blockers.running >= 2; });
      }));
    }
    ASSERT_TRUE(blockers.AllRunning(2));
  }
  {
    std::unique_lock lock(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lock, 30s, [&] { return s.exiting; })) << "no worker ended";
  }
  auto gaveUp = [&] {
    std::lock_guard lock(s.mu);
    return s.gave_up;
  };
  // The loop thread hands a callback to a worker, and is free for its next one at once.
  Channel<int> handedOut(1);
  LoopRegistration toWorker;
  auto fromLoop = EventLoop::Process().Post("hands out", [&] {
    toWorker = EventLoop::Process().Post("after a worker ended", [&] { handedOut.TrySend(1); });
  }, RunOn::kLoop);
  ASSERT_TRUE(Within(handedOut).has_value());
  Channel<bool> loopFree(1);
  auto onLoop = EventLoop::Process().Post("the loop's next", [&] { loopFree.TrySend(gaveUp()); }, RunOn::kLoop);
  auto loopHeld = Within(loopFree);
  ASSERT_TRUE(loopHeld.has_value());
  EXPECT_FALSE(*loopHeld) << "the loop thread waited for an ended worker's thread";
  // A post from any other thread returns at once too.
  Channel<int> ran(1);
  auto posted = EventLoop::Process().Post("posted after a worker ended", [&] { ran.TrySend(1); });
  EXPECT_FALSE(gaveUp()) << "the poster waited for an ended worker's thread";
  EXPECT_TRUE(Within(ran).has_value());
  std::lock_guard lock(s.mu);
  s.released = true;
  s.cv.notify_all();
}

// The stalled callback waits for the detector's own signal: poll returns EINTR once it has
// interrupted the loop thread.
// The detector's timer may also fire early in a callback (aimed by an earlier one), and finds it
// not yet stalled: only an interruption past the threshold counts. Under load the signal can
// land while the thread is between two waits and interrupt none: the hold then ends by itself.
__attribute__((noinline)) void HoldTheLoop(std::chrono::milliseconds threshold) {
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + threshold + 2s;
  for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
    if (poll(nullptr, 0, 10) < 0 && errno == EINTR && std::chrono::steady_clock::now() - start >= threshold) return;
  }
}

TEST(LoopTest, StalledCallbackIsReportedWithItsStack) {
  auto& loop = EventLoop::Process();
  // The report is made while the loop goes on: the hook waits for a callback queued behind the
  // stalled one, which a report made on the loop thread would hold back.
  Channel<int> ranBehind(1);
  struct Seen {
    LoopStall stall;
    bool loopWentOn = false;
    bool onLoopThread = true;
  };
  Channel<Seen> stalls(4);
  SetStallHook([&](const LoopStall& s) {
    const bool onLoop = EventLoop::OnLoopThread();
    stalls.TrySend(Seen{s, onLoop ? false : Within(ranBehind, 10s).has_value(), onLoop});
  });
  loop.SetStallThreshold(20ms);
  // A callback just before aims the detector's timer at its own threshold: the stall that
  // follows is still measured from its own start.
  Channel<int64_t> before(1);
  auto first = loop.Post("just before", [&] { before.TrySend(CurrentTaskID()); }, RunOn::kLoop);
  auto loopTask = Within(before);
  ASSERT_TRUE(loopTask.has_value());
  auto reg = loop.Post("holds the loop", [&] { HoldTheLoop(20ms); }, RunOn::kLoop);
  auto behind = loop.Post("behind the stall", [&] { ranBehind.TrySend(1); }, RunOn::kLoop);
  auto seen = Within(stalls);
  loop.SetStallThreshold(100ms);
  SetStallHook(nullptr);
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->onLoopThread);
  EXPECT_TRUE(seen->loopWentOn);
  const LoopStall& stall = seen->stall;
  EXPECT_EQ(stall.name, "holds the loop");
  EXPECT_GE(stall.held, 20ms);
  EXPECT_NE(stall.stack.find("HoldTheLoop"), std::string::npos) << stall.stack;
  // The stack is the loop thread's, whoever formatted it.
  EXPECT_EQ(stall.stack.rfind("task " + std::to_string(*loopTask) + " [running]:\n", 0), 0u) << stall.stack;

  // A short callback is not reported.
  Channel<int> ran(1);
  auto quick = loop.Post("quick", [&] { ran.TrySend(1); }, RunOn::kLoop);
  ASSERT_TRUE(Within(ran).has_value());
  EXPECT_FALSE(stalls.TryRecv().has_value());
}

}  // namespace

// Calls fn(arg) below a frame whose return address an unwinder reads as garbage (stack_test.cpp).
extern "C" void CallBelowAClobberedReturn(void (*fn)(void*), void* arg);

namespace {

// Notes when the detector's signal reaches the loop thread, passing it on to the detector: a hold
// that never sleeps (inside malloc) cannot see the interruption any other way.
struct StallSignals {
  static inline struct sigaction detector {};
  static inline std::atomic<int64_t> last_ns{0};
  static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  static void Handler(int sig, siginfo_t* info, void* uc) {
    last_ns.store(Now());
    detector.sa_sigaction(sig, info, uc);
  }
  StallSignals() {
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGRTMIN + 1, &sa, &detector);
  }
  ~StallSignals() { sigaction(SIGRTMIN + 1, &detector, nullptr); }
  // Runs work over and over until the detector has interrupted it past the threshold (or, should
  // its signal never come, for two seconds).
  template <typename F>
  static void HoldUntilInterrupted(std::chrono::milliseconds threshold, F work) {
    const int64_t start = Now();
    const int64_t past = start + std::chrono::nanoseconds(threshold).count();
    const int64_t give_up = past + std::chrono::nanoseconds(2s).count();
    while (last_ns.load() < past && Now() < give_up) work();
  }
};

struct Hold {
  std::chrono::milliseconds threshold;
};

__attribute__((noinline)) void HoldInPoll(void* arg) {
  StallSignals::HoldUntilInterrupted(static_cast<Hold*>(arg)->threshold, [] { poll(nullptr, 0, 1); });
}

__attribute__((noinline)) void HoldInMalloc(void* arg) {
  StallSignals::HoldUntilInterrupted(static_cast<Hold*>(arg)->threshold, [] {
    for (size_t size : {24, 4096, 300000}) {
      void* volatile p = std::malloc(size);
      std::free(p);
    }
  });
}

// The loader's lock is held while dl_iterate_phdr calls back.
__attribute__((noinline)) void HoldInTheLoader(void* arg) {
  dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* a) -> int {
        HoldInPoll(a);
        return 1;
      },
      arg);
}

__attribute__((noinline)) void HoldBelowAClobberedReturn(void* arg) { CallBelowAClobberedReturn(HoldInPoll, arg); }

// Wherever the loop thread was when the threshold passed, the report comes and names the holding
// function, and the loop goes on.
TEST(LoopTest, AStallIsReportedWhereverTheLoopThreadWas) {
  struct Case {
    const char* name;
    void (*hold)(void*);
    const char* shown;
  };
  const Case cases[] = {
      {"waits in poll", HoldInPoll, "HoldInPoll"},
      {"allocates", HoldInMalloc, "HoldInMalloc"},
      {"holds the loader's lock", HoldInTheLoader, "HoldInTheLoader"},
      {"runs below a clobbered return address", HoldBelowAClobberedReturn, "HoldInPoll"},
  };
  auto& loop = EventLoop::Process();
  Channel<int> ready(1);
  auto start = loop.Post("starts the loop", [&] { ready.TrySend(1); }, RunOn::kLoop);
  ASSERT_TRUE(Within(ready).has_value());
  Channel<LoopStall> stalls(4);
  SetStallHook([&](const LoopStall& s) { stalls.TrySend(s); });
  loop.SetStallThreshold(20ms);
  {
    StallSignals signals;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Hold hold{20ms};
      auto reg = loop.Post(c.name, [&] { c.hold(&hold); }, RunOn::kLoop);
      auto stall = Within(stalls);
      ASSERT_TRUE(stall.has_value());
      EXPECT_EQ(stall->name, c.name);
      EXPECT_NE(stall->stack.find(c.shown), std::string::npos) << stall->stack;
      Channel<int> ran(1);
      auto after = loop.Post("after the stall", [&] { ran.TrySend(1); }, RunOn::kLoop);
      ASSERT_TRUE(Within(ran).has_value());
    }
  }
  loop.SetStallThreshold(100ms);
  SetStallHook(nullptr);
}

TEST(LoopTest, PanickingCallbackIsReportedAndTheLoopGoesOn) {
  Channel<std::string> panics(4);
  SetPanicHook([&](const std::string& task, const Panic&) { panics.TrySend(task); });
  for (RunOn on : {RunOn::kLoop, RunOn::kPool}) {
    auto reg = EventLoop::Process().Post("panics", [] { ThrowPanic("boom"); }, on);
    EXPECT_EQ(Within(panics), "panics");
  }
  SetPanicHook(nullptr);
  Channel<int> ran(1);
  auto after = EventLoop::Process().Post("after", [&] { ran.TrySend(1); }, RunOn::kLoop);
  EXPECT_TRUE(Within(ran).has_value());
}

// Registrations released in every order: before they fire, while they run, from their own
// callback, and after the loop has stopped with them live. Under the sanitizers a callback
// that outlived its Reset touches freed memory.
TEST(LoopTest, ResetBeforeFireKeepsTheCallbackFromRunning) {
  auto& loop = EventLoop::Process();
  std::atomic<int> runs{0};
  Pipe p;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto timer = loop.After("timer", 1h, [&] { ++runs; });
  auto watch = loop.WatchFd("watch", p.r, kLoopReadable, [&](uint32_t) { ++runs; });
  auto done = loop.WhenDone("done", ctx, [&] { ++runs; });
  EXPECT_TRUE(timer.Reset());
  EXPECT_TRUE(watch.Reset());
  EXPECT_TRUE(done.Reset());
  EXPECT_FALSE(timer.Reset());  // once only
  p.Put();
  cancel();
  // A callback released only after its event would have been queued by now; one more round
  // trip through the loop and the pool shows none was.
  Channel<int> flushed(1);
  auto flush = loop.Post("flush", [&] { flushed.TrySend(1); });
  ASSERT_TRUE(Within(flushed).has_value());
  EXPECT_EQ(runs, 0);
}

TEST(LoopTest, ResetWaitsForTheRunningCallbackAndReleasesItsCaptures) {
  for (RunOn on : {RunOn::kPool, RunOn::kLoop}) {
    auto state = std::make_unique<std::vector<int>>(1000, 0);
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> weak = captured;
    Channel<int> started(1);
    std::atomic<bool> go{false};
    auto reg = EventLoop::Process().Post("busy", [&, s = state.get(), captured] {
      started.TrySend(1);
      while (!go) std::this_thread::yield();
      for (int& v : *s) ++v;  // still touching the owner's state as Reset is called
    }, on);
    captured.reset();
    ASSERT_TRUE(Within(started).has_value());
    go = true;
    EXPECT_FALSE(reg.Reset());
    EXPECT_EQ(weak.use_count(), 0);
    state.reset();  // a callback still running would now write to freed memory
  }
}

TEST(LoopTest, CallbackMayResetItsOwnRegistration) {
  Pipe p;
  std::atomic<int> runs{0};
  Channel<int> ran(4);
  LoopRegistration reg;
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    reg = EventLoop::Process().WatchFd("self reset", p.r, kLoopReadable, [&](uint32_t) {
      std::lock_guard inner(mu);
      ++runs;
      reg.Reset();  // must not wait for itself
      ran.TrySend(1);
    });
  }
  p.Put();
  ASSERT_TRUE(Within(ran).has_value());
  p.Put();  // no longer watched
  Channel<int> flushed(1);
  auto flush = EventLoop::Process().Post("flush", [&] { flushed.TrySend(1); });
  ASSERT_TRUE(Within(flushed).has_value());
  EXPECT_EQ(runs, 1);
}

// An accept loop arms its watch again once it has taken its connection, then serves it while the
// next one is taken on another worker: the callback stays until the last call has returned,
// and a Reset waits for every call under way.
TEST(LoopTest, AOnceWatchArmedAgainFromItsCallbackRunsTheNextCallAlongside) {
  Pipe p;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> weak = captured;
  Channel<int> started(4);
  Channel<int> release(4);
  std::atomic<int> calls{0};
  std::mutex mu;  // the first call arms again only once reg holds the registration
  LoopRegistration reg;
  {
    std::lock_guard lock(mu);
    reg = EventLoop::Process().WatchFdOnce("armed again", p.r, kLoopReadable, [&, captured](uint32_t) {
      const int n = ++calls;
      p.Take();
      if (n == 1) {
        std::lock_guard inner(mu);
        EXPECT_TRUE(reg.Rearm());
      }
      started.TrySend(n);
      (void)Within(release);
    });
  }
  captured.reset();
  p.Put();
  ASSERT_EQ(Within(started), std::optional<int>(1));
  p.Put();
  ASSERT_EQ(Within(started), std::optional<int>(2));  // the first call still runs
  Task releaser("releaser", [&] {
    std::this_thread::sleep_for(50ms);
    release.TrySend(0);
    release.TrySend(0);
  });
  reg.Reset();
  EXPECT_EQ(weak.use_count(), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(reg.Rearm());
  auto post = EventLoop::Process().Post("no watch", [] {});
  EXPECT_FALSE(post.Rearm());
}

// What a callback leaves for after it runs on its own worker once it has returned (from the loop
// thread, on a worker), and a Reset of its registration waits for the callback, not for that.
TEST(LoopTest, WorkLeftForAfterACallbackRunsOnWithoutHoldingItsRegistration) {
  for (RunOn on : {RunOn::kPool, RunOn::kLoop}) {
    SCOPED_TRACE(on == RunOn::kPool ? "pool" : "loop");
    Channel<int> started(1);
    Channel<int> release(1);
    Channel<bool> done(1);
    std::atomic<bool> same_thread{false};
    std::atomic<bool> then_on_worker{false};
    auto reg = EventLoop::Process().Post("leaves work", [&] {
      const auto caller = std::this_thread::get_id();
      EventLoop::ThenOnThisWorker("left work", [&, caller] {
        same_thread = std::this_thread::get_id() == caller;
        then_on_worker = EventLoop::OnWorker();
        started.TrySend(1);
        done.TrySend(Within(release, 10s).has_value());
      });
    }, on);
    ASSERT_TRUE(Within(started).has_value());
    (void)reg.Reset();  // would wait for the left work, which waits for the release below
    release.TrySend(1);
    EXPECT_EQ(Within(done), std::optional<bool>(true));
    EXPECT_EQ(same_thread, on == RunOn::kPool);
    EXPECT_TRUE(then_on_worker);
  }
}

// The last owner of a registration may be its callback's capture: dropped once the call has
// returned, it resets the registration that ran it, which must not wait for itself.
TEST(LoopTest, CapturesThatOwnTheirRegistrationResetItAsTheyGo) {
  struct Owner {
    LoopRegistration reg;
    Channel<int>* gone;
    ~Owner() {
      reg.Reset();
      gone->TrySend(1);
    }
  };
  Channel<int> go(1);
  Channel<int> gone(1);
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  owner->reg = EventLoop::Process().Post("owned", [owner, &go] { (void)Within(go); });
  owner.reset();
  go.TrySend(1);
  EXPECT_TRUE(Within(gone).has_value());
}

TEST(LoopTest, StopWithRegistrationsLiveThenReleaseOrFireAfterTheRestart) {
  auto& loop = EventLoop::Process();
  Pipe p;
  Channel<int> fired(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto timer = loop.After("far", 1h, [&] { fired.TrySend(1); });
  auto done = loop.WhenDone("done", ctx, [&] { fired.TrySend(2); });
  auto watch = loop.WatchFd("watch", p.r, kLoopReadable, [&](uint32_t) {
    p.Take();
    fired.TrySend(3);
  });
  loop.Stop();
  timer.Reset();  // released while stopped
  p.Put();
  // The next registration starts the loop again, and the live watch fires after all.
  auto restart = loop.Post("restart", [] {}, RunOn::kLoop);
  EXPECT_EQ(Within(fired), 3);
  loop.Stop();
  cancel();  // fires on a pool started again for it
  EXPECT_EQ(Within(fired), 2);
  loop.Stop();
  watch.Reset();
  done.Reset();
}

}  // namespace
}  // namespace norvak::base
