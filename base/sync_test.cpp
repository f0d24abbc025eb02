#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/stack.h"
#include "base/task.h"

namespace norvak::base {
namespace {

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<Task> tasks;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back("worker", [&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
  EXPECT_THROW(wg.Done(), Panic);
}

TEST(ErrGroupTest, FirstErrorCancelsTheRest) {
  Error first = Error::New("first");
  ErrGroup g;
  Context ctx = g.context();
  Channel<int> failed(1);
  g.Go([&] {
    failed.Send(1).IgnoreError();
    return first;
  });
  for (int i = 0; i < 3; ++i) {
    g.Go([ctx]() -> Error {
      ctx.Wait();
      return Error::New("late");
    });
  }
  EXPECT_EQ(g.Wait(), first);
  EXPECT_EQ(ctx.Cause(), first);

  ErrGroup ok;
  ok.SetLimit(1);
  std::atomic<int> n{0};
  for (int i = 0; i < 5; ++i) ok.Go([&] {
      ++n;
      return Error();
    });
  EXPECT_TRUE(ok.Wait().ok());
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(ok.context().IsDone());
}

// A member without a thread counts until it ends: Wait waits for it and for a thread it starts
// on its way, its failure ends the group's context, and its second end is ignored.
TEST(ErrGroupTest, MembersWithoutAThreadAreWaitedForAndFailTheGroup) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& tc : {Case{"ends cleanly", false}, Case{"fails", true}}) {
    SCOPED_TRACE(tc.name);
    const Error failure = Error::New("member failed");
    ErrGroup g;
    auto end = g.Begin();
    std::atomic<bool> threaded{false};
    Task ender("ender", [&] {
      // Waits for nothing in particular: Wait must still be waiting when the member ends.
      g.Go([&] {
        threaded = true;
        return Error();
      });
      end(tc.fails ? failure : Error());
      end(Error::New("a second end"));
    });
    Error err = g.Wait();
    EXPECT_TRUE(threaded) << "Wait returned before the member's thread ended";
    EXPECT_TRUE(g.context().IsDone());
    if (tc.fails) {
      EXPECT_EQ(err, failure);
      EXPECT_EQ(g.context().Cause(), failure);
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
    }
  }
  // A member still running when the group goes ends with the group's context.
  auto g = std::make_unique<ErrGroup>();
  auto end = g->Begin();
  Task waiter("member", [ctx = g->context(), end] {
    ctx.Wait();
    end(Error());
  });
  g.reset();
}

// WhenDone tells the group's end without a thread in Wait: once the last member has ended,
// whether it had a thread (joined by then) or not, with the first failure, and the callback may
// drop the group.
TEST(ErrGroupTest, WhenDoneTellsTheEndOfEveryMemberWithoutAWaitingThread) {
  struct Case {
    const char* name;
    Error threaded, loop;  // each member's outcome
    Error want;
  };
  const Error threadFailed = Error::New("thread failed");
  const Error loopFailed = Error::New("loop member failed");
  const std::vector<Case> cases = {
      {"both end cleanly", {}, {}, {}},
      {"the threaded member fails", threadFailed, {}, threadFailed},
      {"the member without a thread fails", {}, loopFailed, loopFailed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto g = std::make_unique<ErrGroup>();
    auto release = std::make_shared<Channel<bool>>(1);
    std::atomic<bool> threadReturned{false};
    g->Go([&, release] {
      (void)release->Recv(g->context());
      threadReturned = true;
      return tc.threaded;
    });
    auto end = g->Begin();
    Channel<Error> told(2);
    std::atomic<int> calls{0};
    g->WhenDone([&](Error err) {
      ++calls;
      EXPECT_TRUE(threadReturned);
      EXPECT_TRUE(g->context().IsDone());
      g.reset();
      (void)told.TrySend(err);
    });
    if (tc.loop) {
      end(tc.loop);  // cancels the threaded member's wait
    } else {
      (void)release->TrySend(true);
      EXPECT_FALSE(told.TryRecv()) << "told before the member without a thread ended";
      end(Error());
    }
    std::optional<Error> got = told.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(calls, 1);
  }
  // A group whose members have all ended is told at once.
  ErrGroup empty;
  Channel<Error> told(1);
  empty.WhenDone([&](Error err) { (void)told.TrySend(err); });
  EXPECT_TRUE(told.Recv());
}

TEST(ErrGroupTest, PanicReachesWait) {
  ErrGroup g;
  g.Go([]() -> Error { ThrowPanic("kaboom"); });
  try {
    g.Wait().IgnoreError();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "kaboom");
  }
}

TEST(OnceTest, RunsOnceEvenAfterAPanic) {
  Once once;
  int runs = 0;
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) tasks.emplace_back("once", [&] { once.Do([&] { ++runs; }); });
  tasks.clear();
  EXPECT_EQ(runs, 1);

  Once panicky;
  EXPECT_THROW(panicky.Do([] { ThrowPanic("first"); }), Panic);
  panicky.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// Waits until some task other than the caller shows the given state in a dump.
void AwaitTaskState(const std::string& state) {
  while (true) {
    for (const auto& t : ParseStacks(AllStacksText(1 << 20))) {
      if (t.State == state) return;
    }
    std::this_thread::yield();
  }
}

TEST(SingleFlightTest, ConcurrentCallsShareOneRun) {
  SingleFlight<std::string> flight;
  Channel<int> release;
  std::atomic<int> runs{0};
  auto fn = [&]() -> Result<std::string> {
    ++runs;
    release.Recv();
    return std::string("value");
  };
  bool shared_a = false, shared_b = false;
  Task a("a", [&] { EXPECT_EQ(*flight.Do("k", fn, &shared_a), "value"); });
  AwaitTaskState("chan receive");  // a's fn is in flight
  Task b("b", [&] { EXPECT_EQ(*flight.Do("k", fn, &shared_b), "value"); });
  AwaitTaskState("singleflight");  // b has joined it
  release.Send(1).IgnoreError();
  a.Join();
  b.Join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(shared_a);
  EXPECT_TRUE(shared_b);

  // After the flight, a new call runs again; errors are results too.
  auto err = flight.Do("k", [] { return Result<std::string>(Error::New("nope")); });
  EXPECT_EQ(err.error().Message(), "nope");
}

}  // namespace
}  // namespace norvak::base

namespace norvak::base {
namespace {

TEST(SingleFlightContext, OneRunForConcurrentCallersAndTheLastToLeaveCancelsIt) {
  SingleFlight<int> g;
  std::atomic<int> runs{0};
  Channel<int> started(2);
  auto [ctx1, cancel1] = WithCancel(Context::Background());
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto op = [&](const Context& c) -> Result<int> {
    ++runs;
    started.TrySend(1);
    c.Wait();
    return Error::New("cancelled: " + c.Err().Message());
  };
  std::optional<Result<int>> r1, r2;
  std::thread t1([&] { r1.emplace(g.Do(ctx1, "k", op)); });
  ASSERT_TRUE(started.Recv());
  std::thread t2([&] { r2.emplace(g.Do(ctx2, "k", op)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first gives up: it returns its own cause, and the run goes on for the second.
  cancel1();
  t1.join();
  ASSERT_FALSE(r1->ok());
  EXPECT_EQ(r1->error(), ErrCanceled);
  cancel2();
  t2.join();
  ASSERT_FALSE(r2->ok());
  EXPECT_EQ(r2->error().Message(), "cancelled: context canceled");
  EXPECT_EQ(runs, 1);

  // A failed run is not handed to the next caller: it runs the operation again.
  auto ok = g.Do(Context::Background(), "k", [](const Context&) -> Result<int> { return 7; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
}

TEST(SingleFlightContext, ASoleCallerWhoseContextHasEndedStillGetsTheOutcome) {
  SingleFlight<int> g;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = g.Do(ctx, "k", [](const Context& c) -> Result<int> {
    c.Wait();
    return 3;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
}

}  // namespace
}  // namespace norvak::base
