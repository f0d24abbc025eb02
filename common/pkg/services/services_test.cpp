/*
 * Exercises the supervisor that Start builds from a list of vital and a list of ordinary tasks,
 * and the helpers that wrap a listener in a run function. The fixture sends the log to Capture,
 * lets Ticker release the stop reporter one pass at a time, and collects vital failures in a
 * channel. Small factories make tasks that serve, hang, fail or finish from the event loop. Steps
 * on different threads are ordered by channels, awaited log lines and joins, so a test has to
 * release its hanging tasks before it joins the thread that runs them.
 */
#include "common/pkg/services/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/sync.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/conn.h"

namespace norvak::services {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;

constexpr auto kPatience = 30s;  // only bounds a failing test; never a synchronisation

// Keeps the messages of a logger of its own so that tests can await and read them.
class Capture : public logger::Hook, public logger::Writer {
 public:
  // A hook is fired for the levels it names, so a level left out here would keep its messages from
  // the tests.
  std::vector<logger::Level> Levels() override {
    return {logger::Level::Panic, logger::Level::Fatal, logger::Level::Error, logger::Level::Warn,
            logger::Level::Info,  logger::Level::Debug, logger::Level::Trace};
  }
  // Called on whichever thread logs, hence the lock. Only the message is kept; the level and the
  // fields are dropped.
  Error Fire(const logger::Entry& entry) override {
    std::lock_guard lock(mu_);
    lines_.push_back(entry.message);
    cv_.notify_all();
    return {};
  }
  // Reports the whole text as written and discards it. Fire already stores each message, so
  // keeping it here too would double the counts.
  base::Partial<size_t> Write(std::string_view p) override { return {p.size(), {}}; }

  // Compares whole lines and looks at everything logged so far, so a line that came before the
  // call satisfies it at once. False means that kPatience ran out.
  bool WaitFor(const std::string& line, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return CountLocked(line) >= times; });
  }
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return CountLocked(line);
  }
  // For lines whose ending a test cannot predict.
  int CountPrefix(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Returns a copy, so that a caller can walk through it while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines of whatever text since the logger was made; to await a new one, pass the earlier
  // number plus one.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return lines_.size() >= n; });
  }

 private:
  // The caller holds mu_. The wait predicate runs with the lock held, so locking again here would
  // deadlock.
  int CountLocked(const std::string& line) { return std::count(lines_.begin(), lines_.end(), line); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Drives the stop reporter one pass at a time.
struct Ticker {
  // With no buffer, a send completes when the reporter takes the tick, not when the pass that
  // follows has been logged. Tests therefore still wait for the line itself.
  base::Channel<int> ticks{0};
  std::atomic<int> pauses{0};
  // The returned function counts the call and then blocks: true means a tick came, false that the
  // stop context ended first. It keeps a pointer to this Ticker, which must outlive the supervisor
  // using it.
  std::function<bool(const Context&)> Pause() {
    return [this](const Context& stop) {
      ++pauses;
      return ticks.Recv(stop).has_value();
    };
  }
  // The send has no deadline, so it blocks for good if no reporter comes to its pause any more.
  void Tick() { ASSERT_FALSE(ticks.Send(1)); }
};

class ServicesTest : public ::testing::Test {
 protected:
  // Capture serves as output and as hook: the first swallows the formatted text, the second
  // records the message. The member initialisers have run by now, so capture exists and log can be
  // replaced by a logger that feeds it.
  ServicesTest() {
    auto l = std::make_shared<logger::Logger>();
    l->SetOutput(capture);
    l->AddHook(capture);
    log = logger::ComponentLogger(l);
  }

  Options Opts() { return Options{.log = log, .report_pause = ticker.Pause()}; }

  // The failure callback only puts the error into vital_failures, whose eight places let it return
  // without a reader. It refers to the fixture, which outlives the supervisor held by a test body.
  base::Result<Started> StartTasks(const Context& ctx, std::vector<Task> vital, std::vector<Task> ordinary) {
    return Start(
        ctx, [this](Error err) { vital_failures.Send(err).IgnoreError(); }, log, std::move(vital), std::move(ordinary), Opts());
  }

  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  Logger log = logger::Component("test");
  Ticker ticker;
  base::Channel<Error> vital_failures{8};
};

// A task whose run function is given.
Task Runs(std::string name, RunFunc run) {
  return Task{name, [run](const Context&) { return InitResult{run, {}}; }};
}
// A task that serves until its context ends.
Task Serves(std::string name, std::atomic<bool>* ended = nullptr) {
  // The flag is set after the context has ended and before the task returns, so a test that has
  // seen the group finish can rely on it.
  return Runs(name, [ended](const Context& ctx) {
    ctx.Wait();
    if (ended) *ended = true;
    return Error{};
  });
}
// A task that ends when released, whatever its context says.
Task Hangs(std::string name, base::Channel<int>& release) {
  // The receive takes no context, so cancelling does not end this task. The channel is held by
  // reference and must outlive it.
  return Runs(name, [&release](const Context&) {
    release.Recv();
    return Error{};
  });
}

// A task served from the event loop: it finishes once its context ends, or at once with err.
Task Starts(std::string name, std::atomic<bool>* ended, Error err = {}) {
  // With an error, finish is called from within start itself and ended is never touched, which is
  // why a failing task may be given a null pointer.
  return Task{name, [ended, err](const Context&) {
                InitResult r;
                r.start = [ended, err](const Context& ctx, FinishFunc finish) {
                  if (err) return finish(err);
                  // The flag goes up before finish is called; the other way round, the group could
                  // be over while the flag still read false.
                  base::AfterFuncOfContext(ctx, [ended, finish] {
                    *ended = true;
                    finish({});
                  });
                };
                return r;
              }};
}

// Mixes a loop-served task with one on a thread and ends the group in three ways. In each, run may
// return only after both have ended. Start gets a context that never ends, so the cancel reaches
// the tasks through the one given to run.
TEST_F(ServicesTest, LoopServedTasksEndWithTheirGroupAndTheirFailureEndsIt) {
  struct Case {
    const char* what;
    enum { kCancel, kThreadFails, kLoopTaskFails } how;
    const char* err;
  } cases[] = {
      {"the context ends", Case::kCancel, "<nil>"},
      {"a thread's task fails", Case::kThreadFails, "running services: running broken: lost the socket"},
      {"a loop-served task fails", Case::kLoopTaskFails, "running services: running broken: lost the socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> loop_ended{false}, thread_ended{false};
    std::vector<Task> ordinary = {Starts("on the loop", &loop_ended), Serves("on a thread", &thread_ended)};
    if (c.how == Case::kThreadFails) {
      ordinary.push_back(Runs("broken", [](const Context&) { return Error::New("lost the socket"); }));
    } else if (c.how == Case::kLoopTaskFails) {
      ordinary.push_back(Starts("broken", nullptr, Error::New("lost the socket")));
    }
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto s = StartTasks(Context::Background(), {}, std::move(ordinary));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // The context has already ended when run is called, and the tasks must still start and finish
    // in order. In the failing cases nothing cancels, so the failure alone has to bring run back.
    if (c.how == Case::kCancel) cancel();
    Error err = s->run(ctx);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_TRUE(loop_ended);
    EXPECT_TRUE(thread_ended);
    cancel();
  }
}

// A task served by one of the loop's helpers.
Task OnLoop(std::string name, StartFunc start) {
  // The run function and the error stay empty, so the task is served by start alone.
  return Task{name, [start](const Context&) { return InitResult{{}, {}, start}; }};
}

// The first tick comes 10 ms after the start, and each tick returns the pause before the next: 20
// ms after the first and the second, an hour after the third. The hour keeps a fourth tick away,
// so the count is exactly 3 when the context is cancelled. In the other case the third tick throws
// and its panic becomes the task's error.
TEST_F(ServicesTest, ATimerTaskTicksAfterEachPauseItAsksForUntilItsContextEnds) {
  struct Case {
    const char* what;
    bool panics;
    const char* err;
  } cases[] = {
      {"the context ends after three ticks", false, "<nil>"},
      {"the third tick panics", true, "running services: running ticker: panic in ticker: broken clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::atomic<int> ticks{0}, after_run{0};
    std::atomic<bool> returned{false};
    base::Channel<int> third{1};
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex mu;
    auto tick = [&, panics = c.panics](const Context&) -> base::Duration {
      // A tick after run has returned would use locals of a loop pass that may be over.
      EXPECT_FALSE(returned) << "a tick after the run returned";
      {
        std::lock_guard lock(mu);
        at.push_back(std::chrono::steady_clock::now());
      }
      if (++ticks == 3) {
        if (panics) base::ThrowPanic(std::string("broken clock"));
        (void)third.TrySend(1);
      }
      return ticks >= 3 ? base::Duration(1h) : base::Duration(20ms);
    };
    // Taken before the start, so the 10 ms lower bound on the first tick holds however long
    // starting takes.
    const auto begun = std::chrono::steady_clock::now();
    auto s = StartTasks(Context::Background(), {}, {OnLoop("ticker", Every("ticker", 10ms, tick))});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::thread canceller([&, panics = c.panics] {
      if (!panics) {
        // Cancels only once the third tick has reported itself, so the clean case cannot end early
        // with fewer ticks.
        ASSERT_TRUE(third.Recv(base::WithTimeout(Context::Background(), kPatience).first).has_value());
        cancel();
      }
    });
    Error err = s->run(ctx);
    returned = true;
    canceller.join();
    EXPECT_EQ(err.Message(), c.err);
    ASSERT_EQ(ticks, 3);
    std::lock_guard lock(mu);
    // Each tick waits the pause the one before it asked for.
    EXPECT_GE(at[0] - begun, 10ms);
    EXPECT_GE(at[1] - at[0], 20ms);
    EXPECT_GE(at[2] - at[1], 20ms);
    cancel();
  }
}

// begin runs when the task starts and end when its context ends. What end returns becomes the
// task's result, even though the stop was asked for. If begin fails, there is nothing to undo and
// end must not be called.
TEST_F(ServicesTest, ARegistrationTaskIsReleasedWhenItsContextEndsAndEndSaysHowItEnded) {
  struct Case {
    const char* what;
    Error begin, end;
    bool ends_called;
    const char* err;
  } cases[] = {
      {"a clean end", {}, {}, true, "<nil>"},
      {"end reports a failure", {}, Error::New("lost the watch"), true, "running services: running watcher: lost the watch"},
      {"begin fails", Error::New("no inotify"), {}, false, "running services: running watcher: no inotify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::atomic<bool> ended{false};
    auto begin = [e = c.begin](const Context&) { return e; };
    auto end = [&, e = c.end] {
      ended = true;
      return e;
    };
    auto s = StartTasks(Context::Background(), {}, {OnLoop("watcher", WhileRunning("watcher", begin, end))});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Ending the context before run still has to give a begin followed by an end. With a failing
    // begin no cancel is needed, since the failure stops the group.
    if (!c.begin) cancel();
    Error err = s->run(ctx);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(ended, c.ends_called);
    cancel();
  }
}

// Covers start, which hands the result to a callback where run would block and return it. The
// vital task must not hold that callback back: it is still there when the ordinary tasks have
// finished, and shutdown_vitals ends it.
TEST_F(ServicesTest, StartedWithoutAWaitingThreadTheServicesFinishWithWhatRunWouldReturn) {
  struct Case {
    const char* what;
    bool fails;
    const char* err;
  } cases[] = {
      {"the context ends", false, "<nil>"},
      {"a task fails", true, "running services: running broken: lost the socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> loop_ended{false}, thread_ended{false};
    std::vector<Task> ordinary = {Starts("on the loop", &loop_ended), Serves("on a thread", &thread_ended)};
    if (c.fails) ordinary.push_back(Runs("broken", [](const Context&) { return Error::New("lost the socket"); }));
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto s = StartTasks(Context::Background(), {Serves("vital")}, std::move(ordinary));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // One place is enough to keep the result if the services finish before the test gets to its
    // receive.
    base::Channel<Error> finished{1};
    s->start(ctx, [&finished](Error err) { (void)finished.TrySend(err); });
    if (!c.fails) cancel();
    auto err = finished.Recv(base::WithTimeout(Context::Background(), kPatience).first);
    ASSERT_TRUE(err.has_value()) << "the services never finished";
    EXPECT_EQ(err->Message(), c.err);
    EXPECT_TRUE(loop_ended);
    EXPECT_TRUE(thread_ended);
    EXPECT_FALSE(s->shutdown_vitals());
    // A supervisor can be set going once: after start, run is refused with this error even though
    // the services have finished.
    EXPECT_EQ(s->run(ctx).Message(), "services are already running");
    cancel();
  }
}

// The context never ends here, so run can only return because there is no task to wait for.
TEST_F(ServicesTest, EmptyListsRunAndShutDownCleanly) {
  auto s = StartTasks(Context::Background(), {}, {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->run(Context::Background()));
  EXPECT_FALSE(s->shutdown_vitals());
}

// Vital tasks are initialised first, then ordinary ones in list order, stopping at the first
// error. With v, a, b, c and a failing b, the calls are v, a, b; c is never reached and no run
// function is called, not even those of v and a.
TEST_F(ServicesTest, InitialiserFailureRunsNothing) {
  std::vector<std::string> inits;
  std::atomic<int> runs{0};
  auto task = [&](std::string name, Error err) {
    return Task{name, [&, name, err](const Context&) {
                  // A plain vector without a lock: the initialisers have to run one after another
                  // and be done when Start returns.
                  inits.push_back(name);
                  return InitResult{[&](const Context&) {
                                      ++runs;
                                      return Error{};
                                    },
                                    err};
                }};
  };
  struct Case {
    const char* what;
    std::vector<Task> vital, ordinary;
    std::vector<std::string> inits;
    const char* err;
  } cases[] = {
      {"second ordinary", {task("v", {})}, {task("a", {}), task("b", Error::New("no port")), task("c", {})},
       {"v", "a", "b"}, "initializing b: no port"},
      {"vital", {task("v", Error::New("no pipe"))}, {task("a", {})}, {"v"}, "initializing v: no pipe"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    inits.clear();
    auto s = StartTasks(Context::Background(), c.vital, c.ordinary);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.err);
    EXPECT_EQ(inits, c.inits);
  }
  EXPECT_EQ(runs, 0);
}

// One ordinary failure ends the other ordinary tasks and becomes the result of run, while the
// vital task goes on until shutdown_vitals. The task without a run function counts as neither
// running nor failed.
TEST_F(ServicesTest, OrdinaryFailureStopsOrdinaryTasksOnly) {
  std::atomic<bool> vital_ended{false}, other_ended{false};
  auto s = StartTasks(Context::Background(), {Serves("vital", &vital_ended)},
                      {Serves("other", &other_ended),
                       Runs("broken", [](const Context&) { return Error::New("lost the socket"); }),
                       Task{"idle", [](const Context&) { return InitResult{}; }}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Error err = s->run(Context::Background());
  EXPECT_EQ(err.Message(), "running services: running broken: lost the socket");
  EXPECT_TRUE(other_ended);
  EXPECT_FALSE(vital_ended);
  EXPECT_EQ(capture->Count("Service broken failed with: lost the socket"), 1);

  // Lets the reporter make a pass after run has returned. Its message speaks of the ordinary tasks
  // alone, as the vital one has not been shut down yet.
  ticker.Tick();
  EXPECT_TRUE(capture->WaitFor("all the services are now stopped"));
  EXPECT_FALSE(s->shutdown_vitals());
  EXPECT_TRUE(vital_ended);
  // A vital task that ends because it was shut down is not passed on as a failure.
  EXPECT_FALSE(vital_failures.TryRecv());
}

// Tasks are given as c, b, a but listed by name, so the first line wanted is "b, c". The serving
// task ends with the cancel, while the two hanging ones leave the list as they are released.
TEST_F(ServicesTest, ReporterListsTheTasksStillRunningUntilNoneIsLeft) {
  base::Channel<int> release_b, release_c;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto s = StartTasks(ctx, {}, {Hangs("c", release_c), Hangs("b", release_b), Serves("a"),
                                Task{"idle", [](const Context&) { return InitResult{}; }}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Needs a thread of its own, since run does not return until both hanging tasks are released.
  base::Task runner("run", [&] { EXPECT_FALSE(s->run(ctx)); });  // a clean stop
  cancel();

  // A task ends a moment after what ends it (the cancel, a release): the passes before that
  // still list it, so each step ticks until a pass reports what it expects.
  const std::string stopped = "all the services are now stopped";
  // The passes are spaced out more and more (10 ms up to 5 s), so that a loaded machine has
  // time to end a task between them without the reporter reaching its thirty passes.
  auto tick_until = [&](const std::string& want) {
    // Once the reporter has said that everything stopped, it takes no more ticks and another Tick
    // would block.
    for (int pass = 0; pass < 10 && capture->Count(stopped) == 0; ++pass) {
      // Remembering the length first makes it possible to await this pass's own line before
      // looking for the wanted one.
      const size_t before = capture->Lines().size();
      ticker.Tick();
      if (!capture->WaitForLines(before + 1)) return false;
      if (capture->Count(want) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 << pass));
    }
    return capture->Count(want) > 0;
  };
  EXPECT_TRUE(tick_until("Still running: b, c"));
  release_c.Send(1).IgnoreError();
  // Lines are compared whole, so the earlier "Still running: b, c" does not count as this one.
  EXPECT_TRUE(tick_until("Still running: b"));
  release_b.Send(1).IgnoreError();
  EXPECT_TRUE(tick_until(stopped));
  runner.Join();
  EXPECT_EQ(capture->CountPrefix("Service "), 0);  // nothing failed
  for (const auto& line : capture->Lines()) EXPECT_EQ(line.find("idle"), std::string::npos) << line;
}

// The hanging task keeps run from returning, so each of the thirty passes finds it still there.
// The reporter then gives up without claiming that the services stopped.
TEST_F(ServicesTest, ReporterGivesUpAfterThirtyPasses) {
  base::Channel<int> release;
  auto s = StartTasks(Context::Background(), {},
                      {Hangs("stuck", release), Runs("broken", [](const Context&) { return Error::New("eof"); })});
  ASSERT_TRUE(s.ok());
  base::Task runner("run", [&] { EXPECT_EQ(s->run(Context::Background()).Message(), "running services: running broken: eof"); });
  for (int i = 0; i < 30; ++i) ticker.Tick();
  const std::string line = "Service broken errored out. Still running: stuck";
  // The 30th line may still be on its way after the 30th tick was taken.
  EXPECT_TRUE(capture->WaitFor(line, 30));
  release.Send(1).IgnoreError();
  runner.Join();
  s = base::Error::New("dropped");  // destroying the supervisor joins its reporter
  // Read after the reporter has been joined, so the number is final; a 31st pause would show up
  // here.
  EXPECT_EQ(ticker.pauses, 30);
  EXPECT_EQ(capture->Count(line), 30);
  EXPECT_EQ(capture->Count("all the services are now stopped"), 0);
}

// A task that returns the cancellation error leaves run without an error, yet the log still names
// it as the task that ended. The server ignores its context, which gives the reporter something to
// list.
TEST_F(ServicesTest, CancellationResultDoesNotFailTheGroupButIsNamed) {
  base::Channel<int> release;
  auto s = StartTasks(Context::Background(), {},
                      {Hangs("server", release), Runs("quit", [](const Context&) { return base::ErrCanceled; })});
  ASSERT_TRUE(s.ok());
  base::Task runner("run", [&] { EXPECT_FALSE(s->run(Context::Background())); });
  EXPECT_TRUE(capture->WaitFor("Service quit failed with: context canceled"));
  ticker.Tick();
  EXPECT_TRUE(capture->WaitFor("Service quit errored out. Still running: server"));
  // Released only after both lines were seen; any earlier, the reporter could find no task left
  // and log something else.
  release.Send(1).IgnoreError();
  runner.Join();
}

// A panic in a run function is turned into that task's error and stops its group like any other
// failure. The text has no "running wild" part, unlike the timer task above, whose panic is
// wrapped as "running ticker: panic in ticker".
TEST_F(ServicesTest, PanicStopsTheGroupNotTheProgram) {
  std::atomic<bool> other_ended{false};
  auto s = StartTasks(Context::Background(), {},
                      {Serves("other", &other_ended), Runs("wild", [](const Context&) -> Error {
                         base::ThrowPanic("index out of range");
                       })});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->run(Context::Background()).Message(), "running services: panic in wild: index out of range");
  EXPECT_TRUE(other_ended);
  EXPECT_EQ(capture->CountPrefix("recovering from panic in wild: index out of range: "), 1);
  EXPECT_EQ(capture->Count("Service wild failed with: panic in wild: index out of range"), 1);
}

// A failing vital task takes the other vital tasks with it and is reported through the callback,
// while the ordinary tasks keep serving. It does not show in the result of run, which is clean
// after the cancel; shutdown_vitals returns the same error again.
TEST_F(ServicesTest, VitalFailureIsReportedAtOnceAndByShutdown) {
  std::atomic<bool> vital_ended{false}, ordinary_ended{false};
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto s = StartTasks(ctx,
                      {Serves("tunnel", &vital_ended), Runs("log reader", [](const Context&) {
                         return Error::New("VM gone");
                       })},
                      {Serves("api", &ordinary_ended)});
  ASSERT_TRUE(s.ok());
  base::Task runner("run", [&] { EXPECT_FALSE(s->run(ctx)); });
  auto failure = vital_failures.Recv();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message(), "running vital services: running log reader: VM gone");
  // Holds without waiting because the failure is delivered only after the whole vital group has
  // ended.
  EXPECT_TRUE(vital_ended);
  EXPECT_FALSE(ordinary_ended);  // the owner decides when the rest stops
  cancel();
  runner.Join();
  EXPECT_EQ(s->shutdown_vitals().Message(), failure->Message());
}

// The task returns an error of its own once the context has ended, and run reports the context's
// error in its place. Tasks that end without an error still make a clean stop, as the reporter's
// test shows.
TEST_F(ServicesTest, EndOfTheStartContextIsWhatRunReports) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto s = StartTasks(ctx, {}, {Runs("api", [](const Context& c) {
                                 c.Wait();
                                 return Error::New("server closed");
                               })});
  ASSERT_TRUE(s.ok());
  cancel();
  EXPECT_EQ(s->run(ctx).Message(), "context canceled");
}

// Here run is never called, and shutdown_vitals must not wait for it.
TEST_F(ServicesTest, ShutdownWithoutRunReturnsAtOnce) {
  auto s = StartTasks(Context::Background(), {Serves("tunnel")}, {});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->shutdown_vitals());
}

// The served side writes "hi" to its first caller.
template <typename ConnResult>
void ExpectGreeting(ConnResult conn) {
  // Takes whatever result type a dialler returns. A failed assertion leaves only this helper, so
  // the calling thread still ends and can be joined.
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  char buf[2];
  auto n = (*conn)->Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into the array, so it cannot be a string literal. A short path
    // matters too, as a Unix socket address has room for only about a hundred bytes.
    char tmpl[] = "/tmp/services-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// ListenAndRun opens the listener, creating the missing directories, before it returns the run
// function. That function serves on it and closes it at the end, after which a dial must fail.
TEST_F(ListenTest, ListenAndRunServesThenClosesTheListener) {
  const std::string sock = dir + "/run/guest-services/api.sock";
  auto run = ListenAndRun(Context::Background(), "unix://" + sock,
                          [](const Context& ctx, netconn::SocketListener& l) -> Error {
                            auto conn = l.Accept(ctx);
                            if (!conn.ok()) return conn.error();
                            return (*conn)->Write("hi", 2).error();
                          });
  ASSERT_TRUE(run.ok()) << run.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((dir + "/run/guest-services").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Dials from another thread, because the run function blocks in Accept until a client comes.
  base::Task client("client", [&] { ExpectGreeting(platform::DialUnix(Context::Background(), sock)); });
  EXPECT_FALSE((*run)(Context::Background()));
  client.Join();
  EXPECT_FALSE(platform::DialUnix(Context::Background(), sock).ok());

  // A socket where a server listens is not taken over.
  auto live = ListenUnix(Context::Background(), sock);
  ASSERT_TRUE(live.ok());
  // The run function is empty, which does no harm: listening fails first, while live still holds
  // the path.
  auto second = ListenAndRun(Context::Background(), sock, {});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Message().starts_with("listening on " + sock + ": ")) << second.error().Message();
}

// The name is reserved from the ForwardAndRun call until the returned function ends, not merely
// while it runs. A second claim in between fails with the address-in-use error, and one made
// afterwards succeeds.
TEST(ForwardTest, ForwardAndRunServesTheVirtualListenerThenFreesTheName) {
  const std::string name = "services-test-forward";
  auto run = ForwardAndRun(name, [](const Context& ctx, netconn::Listener& l) -> Error {
    auto conn = l.Accept(ctx);
    if (!conn.ok()) return conn.error();
    auto n = (*conn)->Write("hi", 2);
    return n.ok() ? Error() : n.error();
  });
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // The name is taken while the task holds it.
  auto taken = ForwardAndRun(name, {});
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Message().starts_with("socket forwarding on " + name + ": ")) << taken.error().Message();
  EXPECT_TRUE(base::Is(taken.error(), socketforward::ErrAddressInUse));

  base::Task client("client", [&] { ExpectGreeting(socketforward::DialLocal(name)); });
  EXPECT_FALSE((*run)(Context::Background()));
  client.Join();
  // Closed with the run function's end: the name is free again and nobody answers on it.
  EXPECT_FALSE(socketforward::DialLocal(name).ok());
  // Only built, never run, so the empty function is not called.
  auto again = ForwardAndRun(name, {});
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace norvak::services
