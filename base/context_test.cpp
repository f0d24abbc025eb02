#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/loop.h"
#include "base/panic.h"
#include "base/stack.h"
#include "base/task.h"
#include "base/time.h"

namespace norvak::base {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, &parent, 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(child.Err().Message(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_EQ(sibling.Cause(), ErrCanceled);
  EXPECT_FALSE(Context::Background().IsDone());
  EXPECT_TRUE(Context::Background().Err().ok());
  cancel_grandchild();
  cancel_sibling();
}

// What runs as a context ends finds every context derived from it done already, also one made
// after it was registered: a listener an after-func closes is seen closed only by accepting
// that knows it is stopping.
TEST(ContextTest, ChildrenAreDoneBeforeTheParentsCallbacksRun) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Context child, grandchild;
  bool seen_done = false;
  (void)detail::OnDone(parent, [&] { seen_done = child.IsDone() && grandchild.IsDone(); });
  CancelFunc cancel_child, cancel_grandchild;
  std::tie(child, cancel_child) = WithCancel(parent);
  std::tie(grandchild, cancel_grandchild) = WithCancel(child);
  cancel_parent();
  EXPECT_TRUE(seen_done);
  cancel_child();
  cancel_grandchild();
}

TEST(ContextTest, CauseIsTheFirstCancellations) {
  Error boom = Error::New("boom");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(ctx.Cause().ok());
  cancel(boom);
  cancel(Error::New("later"));
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(ctx.Cause(), boom);
  EXPECT_EQ(child.Cause(), boom);
  cancel_child();

  auto [plain, cancel_plain] = WithCancelCause(Context::Background());
  cancel_plain(Error());
  EXPECT_EQ(plain.Cause(), ErrCanceled);
}

TEST(ContextTest, DeadlineExpires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  child.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  cancel();
  cancel_child();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);  // the first end stays
}

TEST(ContextTest, DeadlineRules) {
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 1h);
  // A later deadline than the parent's keeps the parent's.
  auto [later, cancel_later] = WithTimeout(outer, 2h);
  EXPECT_EQ(later.Deadline(), outer.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(outer, 1min);
  EXPECT_LT(*sooner.Deadline(), *outer.Deadline());
  // A past deadline is done at once.
  auto [past, cancel_past] = WithDeadline(Context::Background(), Now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  // Cancelling early wins over the timer.
  cancel_sooner();
  EXPECT_EQ(sooner.Err(), ErrCanceled);
  EXPECT_FALSE(outer.WaitFor(1ms));
  cancel_outer();
  cancel_later();
  cancel_past();
}

TEST(ContextTest, ValuesWalkParents) {
  static const int kUser = 0, kRequest = 0, kMissing = 0;
  Context a = WithValue(Context::Background(), &kUser, std::string("alice"));
  Context b = WithValue(a, &kRequest, 7);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, &kUser, std::string("bob"));
  ASSERT_NE(c.Value(&kUser), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(&kUser)), "alice");
  EXPECT_EQ(std::any_cast<int>(*c.Value(&kRequest)), 7);
  EXPECT_EQ(std::any_cast<std::string>(*d.Value(&kUser)), "bob");
  EXPECT_EQ(d.Value(&kMissing), nullptr);
  cancel();
  EXPECT_TRUE(d.IsDone());
  Context detached = WithoutCancel(d);
  EXPECT_FALSE(detached.IsDone());
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value(&kUser)), "bob");
}

TEST(ContextTest, DoneFdIsPollable) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(ctx.DoneFd(), fd);
  cancel();
  EXPECT_TRUE(Readable(fd));
  // Created after the end: readable at once.
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_TRUE(Readable(late.DoneFd()));
  cancel_late();
  // Blocking poll on {fd, DoneFd} wakes when another thread cancels.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Task canceller("canceller", [&] { cancel2(); });
  pollfd p{ctx2.DoneFd(), POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  EXPECT_EQ(r, 1);
}

TEST(ContextTest, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Channel<int64_t> ran(1);
  int64_t self = CurrentTaskID();
  auto stop = AfterFunc(ctx, [&] { ran.Send(CurrentTaskID()).IgnoreError(); });
  EXPECT_FALSE(ran.TryRecv());
  cancel();
  auto task = ran.Recv();
  ASSERT_TRUE(task.has_value());
  EXPECT_NE(*task, self);  // never on the cancelling thread
  EXPECT_FALSE(stop());

  // Every firing is served by a worker of the event loop rather than a thread of its own.
  auto [ctx3, cancel3] = WithCancel(Context::Background());
  Channel<bool> on_worker(1);
  auto stop3 = AfterFunc(ctx3, [&] { on_worker.Send(EventLoop::OnWorker()).IgnoreError(); });
  cancel3();
  EXPECT_EQ(on_worker.Recv(), std::optional<bool>(true));

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::atomic<bool> ran2{false};
  auto stop2 = AfterFunc(ctx2, [&] { ran2 = true; });
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());
  cancel2();
  StopProcessTasks();  // joins anything AfterFunc started
  EXPECT_FALSE(ran2);
}

// A scoped after-func may use what its caller owns: once stop returns, fn has finished or
// will never run, even when the executor is busy or fn is running at that moment.
TEST(ContextTest, AfterFuncScopedStopLeavesNothingRunning) {
  // fn running: stop waits for it.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Channel<bool> running(1), release(1);
    std::atomic<bool> finished{false};
    auto stop = AfterFuncScoped(ctx, [&] {
      running.Send(true).IgnoreError();
      release.Recv();
      finished = true;
    });
    cancel();
    ASSERT_TRUE(running.Recv().has_value());
    std::atomic<bool> seen_finished{false};
    Task stopper("stopper", [&] {
      EXPECT_FALSE(stop());
      seen_finished = finished.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // gives a stop that does not wait time to return
    release.Send(true).IgnoreError();
    stopper.Join();
    EXPECT_TRUE(seen_finished);
  }
  // fn queued or just starting as stop is called: either it never runs, or it has finished.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> state{0};  // 1: running, 2: finished
    auto stop = AfterFuncScoped(ctx, [&] {
      state = 1;
      for (int k = 0; k < 1000; ++k) state.fetch_add(0);  // a little work while running
      state = 2;
    });
    cancel();
    const bool prevented = stop();
    EXPECT_EQ(state.load(), prevented ? 0 : 2);
  }
  // stop called by fn itself returns at once.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    AfterFuncRegistration stop;
    Channel<bool> stopped(1);
    stop = AfterFuncScoped(ctx, [&] { stopped.Send(stop()).IgnoreError(); });
    cancel();
    EXPECT_EQ(stopped.Recv(), std::optional<bool>(false));
  }
}

TEST(ContextTest, ScopedCancelReleasesTheChildWhenDropped) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [a, cancel_a] = WithCancel(parent);
  auto [b, cancel_b] = WithCancel(parent);
  {
    ScopedCancel held(cancel_a);
    ScopedCancel moved(std::move(held));  // the moved-from holder cancels nothing
    EXPECT_FALSE(a.IsDone());
    EXPECT_TRUE(moved);
    moved.Reset(cancel_b);  // replacing cancels what was held
    EXPECT_TRUE(a.IsDone());
    EXPECT_FALSE(b.IsDone());
  }
  EXPECT_TRUE(b.IsDone());
  EXPECT_EQ(b.Err(), ErrCanceled);
  EXPECT_FALSE(parent.IsDone());
  cancel_parent();
}

TEST(TaskTest, TaskDroppingItselfIsJoinedByTheProcess) {
  auto holder = std::make_shared<std::unique_ptr<Task>>();
  Channel<int> dropped(1);
  Channel<int> release(1);
  std::atomic<bool> ended{false};
  std::mutex mu;
  {
    std::lock_guard lock(mu);  // the task cannot drop its Task before it is stored
    *holder = std::make_unique<Task>("self dropping", [&, holder] {
      { std::lock_guard l(mu); }
      holder->reset();  // joins itself: the process takes the thread over
      dropped.Send(1).IgnoreError();
      release.Recv();
      ended = true;
    });
  }
  ASSERT_TRUE(dropped.Recv().has_value());
  release.Send(1).IgnoreError();
  StopProcessTasks();  // waits for the adopted thread
  EXPECT_TRUE(ended);
}

// What an ended task's thread still does after its function has returned (its thread-local
// destructors): here it waits for the test, or gives up after a while.
struct EndsSlowly {
  Channel<int>* exiting = nullptr;
  Channel<int>* release = nullptr;
  std::atomic<bool>* gaveUp = nullptr;
  ~EndsSlowly() {
    if (exiting == nullptr) return;
    exiting->TrySend(1);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    *gaveUp = !release->Recv(ctx).has_value();
    cancel();
  }
};

// Starting a task never waits for a dropped one's thread to end.
TEST(TaskTest, ANewTaskStartsWithoutWaitingForAnEndingOrphan) {
  Channel<int> exiting(1), release(1);
  std::atomic<bool> gaveUp{false};
  auto holder = std::make_shared<std::unique_ptr<Task>>();
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    *holder = std::make_unique<Task>("ends slowly", [&, holder] {
      thread_local EndsSlowly ends;
      ends.release = &release;
      ends.gaveUp = &gaveUp;
      ends.exiting = &exiting;
      { std::lock_guard l(mu); }
      holder->reset();
    });
  }
  ASSERT_TRUE(exiting.Recv().has_value());
  {
    Task next("next", [] {});
    EXPECT_FALSE(gaveUp) << "the new task's creator waited for the orphan's end";
    release.Send(1).IgnoreError();
  }
  StopProcessTasks();
  EXPECT_FALSE(gaveUp);
}

TEST(TaskGroupTest, StopCancelsAndJoins) {
  std::atomic<int> stopped{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Go("worker", [&](const Context& ctx) {
        ctx.Wait();
        ++stopped;
      });
    }
    group.Stop();
    EXPECT_EQ(stopped, 3);
    EXPECT_TRUE(group.context().IsDone());
  }
}

TEST(TaskTest, PanicGoesToTheHook) {
  std::vector<std::string> seen;
  std::string stack;
  SetPanicHook([&](const std::string& task, const Panic& p) {
    seen.push_back(task + ": " + p.Message());
    stack = p.stack();
  });
  Task("exploder", [] { ThrowPanic("boom"); }).Join();
  EXPECT_NE(stack.find("[running]:"), std::string::npos);
  EXPECT_NE(stack.find("base/context_test.cpp"), std::string::npos) << stack;
  Task("thrower", [] { throw std::runtime_error("bad"); }).Join();
  SetPanicHook(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"exploder: boom", "thrower: bad"}));
}

}  // namespace
}  // namespace norvak::base
