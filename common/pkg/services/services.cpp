#include "common/pkg/services/services.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/channel.h"
#include "base/format.h"
#include "base/loop.h"
#include "base/panic.h"
#include "base/periodic.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/telemetry/trace.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/pipe.h"

namespace norvak::services {
namespace {

constexpr int kReportPasses = 30;

bool DefaultReportPause(const base::Context& stop) { return !stop.WaitFor(std::chrono::seconds(1)); }

// Which tasks of one group still run, for the lines that tell what a stop is waiting for.
class Tracker {
 public:
  Tracker(const Options& options, base::TaskGroup& reporters) : options_(options), reporters_(reporters) {}

  void Started(const std::string& name) {
    std::lock_guard lock(mu_);
    running_.insert(name);
  }

  // The first task that fails, or that ends once the group is stopping, starts the reporter.
  void Stopped(const base::Context& group, const std::string& name, const base::Error& err,
               const std::shared_ptr<Tracker>& self) {
    std::lock_guard lock(mu_);
    running_.erase(name);
    if ((!err && !group.IsDone()) || printing_) return;
    printing_ = true;
    if (err) {
      first_failed_ = name;
      options_.log.Infoln("Service", name, "failed with:", err);
    }
    reporters_.Go("services stop reporter", [self](const base::Context& stop) { self->Report(stop); });
  }

 private:
  void Report(const base::Context& stop) {
    const auto& pause = options_.report_pause ? options_.report_pause : DefaultReportPause;
    for (int pass = 0; pass < kReportPasses; ++pass) {
      if (!pause(stop)) return;
      std::vector<std::string> names;
      std::string first_failed;
      {
        std::lock_guard lock(mu_);
        names.assign(running_.begin(), running_.end());  // a std::set: already in byte order
        first_failed = first_failed_;
      }
      if (names.empty()) {
        options_.log.Info("all the services are now stopped");
        return;
      }
      std::string line = base::Sprintf("Still running: %s", base::Join(names, ", "));
      if (!first_failed.empty()) {
        options_.log.Errorln("Service", first_failed, "errored out.", line);
      } else {
        options_.log.Error(line);
      }
    }
  }

  const Options& options_;
  base::TaskGroup& reporters_;
  std::mutex mu_;
  std::set<std::string> running_;
  std::string first_failed_;
  bool printing_ = false;
};

// What a task runs: one of the two.
struct Runs {
  RunFunc run;
  StartFunc start;
};
using RunTable = std::map<std::string, Runs>;

base::Result<RunTable> InitGroup(const base::Context& ctx, std::vector<Task>& tasks) {
  RunTable table;
  for (auto& task : tasks) {
    InitResult r = task.InitAndRun(ctx);
    if (r.err) return base::Wrap(r.err, "initializing " + task.Name);
    if (r.run || r.start) table[task.Name] = Runs{std::move(r.run), std::move(r.start)};
  }
  return table;
}

// What the run function and the ShutdownVitalsFunc share. Destroying it (both dropped)
// stops whatever still runs: vital tasks, the vital watcher, the stop reporters.
class Supervisor {
 public:
  Supervisor(base::Context start_ctx, std::function<void(base::Error)> on_vital_failure, const Logger& log,
             Options options)
      : start_ctx_(std::move(start_ctx)),
        on_vital_failure_(std::move(on_vital_failure)),
        log_(log),
        options_(std::move(options)) {
    base::CancelFunc cancel;
    std::tie(vital_base_, cancel) = base::WithCancel(base::Context::Background());
    cancel_vital_base_.Reset(std::move(cancel));
    std::tie(alive_, cancel) = base::WithCancel(base::Context::Background());
    cancel_alive_.Reset(std::move(cancel));
  }

  ~Supervisor() {
    cancel_alive_.Cancel();
    cancel_vital_base_.Cancel();
    {
      // The vital tasks end with their base; the watch follows the last of them.
      std::unique_lock lock(mu_);
      watch_cv_.wait(lock, [&] { return !ran_ || watched_; });
    }
    watcher_.Reset();
    base::LoopRegistration ordinary;
    {
      std::lock_guard lock(mu_);
      ordinary = std::move(ordinary_watcher_);
    }
    ordinary.Reset();
    reporters_.Stop();
  }

  const base::Context& vital_base() const { return vital_base_; }

  RunTable vital_runs;
  RunTable ordinary_runs;

  base::Error Run(const base::Context& ctx) {
    if (base::Error err = Begin()) return err;
    StartVitals();
    auto tracker = std::make_shared<Tracker>(options_, reporters_);
    base::ErrGroup group(ctx);
    for (auto& [name, run] : ordinary_runs) tracker->Started(name);
    GoAll(group, tracker, ordinary_runs, nullptr);
    return Result(group.Wait());
  }

  void Start(const base::Context& ctx, FinishFunc finish) {
    if (base::Error err = Begin()) return finish(err);
    StartVitals();
    auto tracker = std::make_shared<Tracker>(options_, reporters_);
    {
      std::lock_guard lock(mu_);
      ordinary_group_ = std::make_shared<base::ErrGroup>(ctx);
    }
    for (auto& [name, run] : ordinary_runs) tracker->Started(name);
    // As for the vital group: the last task to end has the group's result fetched.
    auto left = std::make_shared<std::atomic<size_t>>(ordinary_runs.size() + 1);
    auto ended = [this, left, finish] {
      if (--*left != 0) return;
      std::lock_guard lock(mu_);
      ordinary_watcher_ = base::EventLoop::Process().Post("services", [this, finish] {
        std::shared_ptr<base::ErrGroup> group;
        {
          std::lock_guard l(mu_);
          group = ordinary_group_;
        }
        base::Error err;
        {
          base::LongWork held;
          err = Result(group->Wait());
        }
        finish(err);
      });
    };
    GoAll(*ordinary_group_, tracker, ordinary_runs, ended);
    ended();  // all have started
  }

 private:
  base::Error Begin() {
    std::lock_guard lock(mu_);
    if (ran_) return base::Error::New("services are already running");
    ran_ = true;
    return {};
  }

  void StartVitals() {
    // Every task of a group counts as running before the first one starts: one that ends at
    // once starts the reporter, whose first pass must still list those not yet started.
    auto vital_tracker = std::make_shared<Tracker>(options_, reporters_);
    auto vital_group = std::make_shared<base::ErrGroup>(vital_base_);
    for (auto& [name, run] : vital_runs) vital_tracker->Started(name);
    // The watch of the group needs no thread while its tasks run: the last one to end starts it.
    auto left = std::make_shared<std::atomic<size_t>>(vital_runs.size() + 1);
    auto ended = [this, vital_group, left] {
      if (--*left == 0) WatchWhenEnded(vital_group);
    };
    GoAll(*vital_group, vital_tracker, vital_runs, ended);
    ended();  // all have started
  }

  base::Error Result(const base::Error& err) {
    if (!err) return {};
    if (start_ctx_.IsDone()) return start_ctx_.Err();
    return base::Wrap(err, "running services");
  }

 public:
  base::Error ShutdownVitals() {
    cancel_vital_base_.Cancel();
    {
      // Without a run there is no watcher to answer: nothing ran, nothing failed.
      std::lock_guard lock(mu_);
      if (!ran_) return {};
    }
    std::optional<base::Error> err = vital_result_.Recv();
    return err.value_or(base::Error{});
  }

 private:
  // On a worker of the pool once every vital task has ended.
  void WatchWhenEnded(std::shared_ptr<base::ErrGroup> group) {
    std::lock_guard lock(mu_);
    watcher_ = base::EventLoop::Process().Post("services vital watcher", [this, group] {
      WatchVitals(*group);
      std::lock_guard l(mu_);
      watched_ = true;
      watch_cv_.notify_all();
    });
  }

  void WatchVitals(base::ErrGroup& group) {
    // The failure is held for the owner, who may come late.
    base::LongWork held;
    if (base::Error err = group.Wait()) {
      err = base::Wrap(err, "running vital services");
      if (on_vital_failure_) on_vital_failure_(err);
      // Held until the owner shuts the vital group down, or the supervisor goes away.
      vital_result_.Send(err, alive_).IgnoreError();
    }
    vital_result_.Close();
    cancel_vital_base_.Cancel();
  }

  // Tasks with a thread each; those served by the loop are members of the group without one.
  // `ended` (when set) hears of each task's end, after the group has its result.
  void GoAll(base::ErrGroup& group, const std::shared_ptr<Tracker>& tracker, const RunTable& runs,
             const std::function<void()>& ended) {
    for (auto& [name, r] : runs) {
      if (r.run) {
        Go(group, tracker, name, r.run, ended);
      } else {
        StartOne(group, tracker, name, r.start, ended);
      }
    }
  }

  // A panic of a task's run becomes its failure, reported like one.
  base::Error Recovered(const std::string& name) {
    base::Panic p = base::CurrentExceptionAsPanic();
    bugsnag::FYI(base::Errorf("panic in %s: %w", name, p.error()), {{"panic", {{"stack", p.stack()}}}});
    log_.Errorf("recovering from panic in %s: %v: %s", name, p.error(), p.stack());
    return base::Errorf("panic in %s: %v", name, p.error());
  }

  void Go(base::ErrGroup& group, const std::shared_ptr<Tracker>& tracker, const std::string& name,
          const RunFunc& run, const std::function<void()>& ended) {
    const base::Context& g = group.context();
    group.Go([this, tracker, name, run, g, ended]() -> base::Error {
      // Told as the task returns: the group takes its result before a watch's Wait can end.
      struct tell {
        const std::function<void()>& ended;
        ~tell() {
          if (ended) ended();
        }
      } told{ended};
      base::detail::NameThread(name.c_str());
      base::Error err;
      try {
        err = run(g);
      } catch (...) {
        err = Recovered(name);
        tracker->Stopped(g, name, err, tracker);
        return err;
      }
      tracker->Stopped(g, name, err, tracker);
      if (!err || base::Is(err, base::ErrCanceled)) return {};
      return base::Errorf("running %s: %w", name, err);
    });
  }

  // Starts a loop-served task of a group; the first failure ends the others, as it ends a
  // group's threads.
  void StartOne(base::ErrGroup& group, const std::shared_ptr<Tracker>& tracker, const std::string& name,
                const StartFunc& start, const std::function<void()>& ended) {
    const base::Context& g = group.context();
    auto member = group.Begin();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    FinishFunc finish = [tracker, g, name, member, finished, ended](base::Error err) {
      if (finished->exchange(true)) return;
      tracker->Stopped(g, name, err, tracker);
      if (err && !base::Is(err, base::ErrCanceled)) {
        member(base::Errorf("running %s: %w", name, err));
      } else {
        member({});
      }
      if (ended) ended();
    };
    try {
      start(g, finish);
    } catch (...) {
      finish(Recovered(name));
    }
  }

  base::Context start_ctx_;
  std::function<void(base::Error)> on_vital_failure_;
  Logger log_;
  Options options_;
  base::Context vital_base_;
  base::ScopedCancel cancel_vital_base_;
  base::Context alive_;
  base::ScopedCancel cancel_alive_;
  base::Channel<base::Error> vital_result_{0};
  std::mutex mu_;
  bool ran_ = false;
  // The watch of the vital group, posted once its last task has ended (under mu_).
  base::LoopRegistration watcher_;
  // Start's ordinary group and the fetch of its result (under mu_).
  std::shared_ptr<base::ErrGroup> ordinary_group_;
  base::LoopRegistration ordinary_watcher_;
  bool watched_ = false;
  std::condition_variable watch_cv_;
  base::TaskGroup reporters_;
};

bool IsPipePath(std::string_view path) {
  for (std::string_view prefix : {"npipe://", "\\\\.\\pipe\\", "//./pipe/"}) {
    if (base::HasPrefix(path, prefix)) return true;
  }
  return false;
}

}  // namespace

base::Result<Started> Start(const base::Context& ctx, std::function<void(base::Error)> on_vital_failure,
                            const Logger& log, std::vector<Task> vital, std::vector<Task> ordinary,
                            Options options) {
  auto sup = std::make_shared<Supervisor>(ctx, std::move(on_vital_failure), log, std::move(options));
  // The span covers the initialisers only.
  auto [span_ctx, span] = telemetry::NamedSpan(ctx, ".initServices");
  struct endSpan {
    telemetry::Span& s;
    ~endSpan() { s.End(); }
  } end_span{span};
  auto vital_runs = InitGroup(sup->vital_base(), vital);
  if (!vital_runs.ok()) return telemetry::Error(span, vital_runs.error());
  auto ordinary_runs = InitGroup(span_ctx, ordinary);
  if (!ordinary_runs.ok()) return telemetry::Error(span, ordinary_runs.error());
  sup->vital_runs = std::move(*vital_runs);
  sup->ordinary_runs = std::move(*ordinary_runs);
  return Started{
      .run = [sup](const base::Context& c) { return sup->Run(c); },
      .shutdown_vitals = [sup] { return sup->ShutdownVitals(); },
      .start = [sup](const base::Context& c, FinishFunc finish) { sup->Start(c, std::move(finish)); },
  };
}

base::Result<std::unique_ptr<netconn::SocketListener>> ListenUnix(const base::Context&, std::string_view path) {
  auto listen = [path]() -> base::Result<std::unique_ptr<netconn::SocketListener>> {
    if (IsPipePath(path)) return platform::ListenPipe(path);
    std::string_view p = path;
    if (base::HasPrefix(p, "unix://")) p.remove_prefix(7);
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(p).parent_path();
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (!ec) std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
    }
    return platform::ListenUnix(p, 0600, platform::AllowUIDs({}));
  };
  auto l = listen();
  if (!l.ok()) return base::Errorf("listening on %s: %w", path, l.error());
  return l;
}

base::Result<RunFunc> ListenAndRun(const base::Context& ctx, std::string_view path, ServeFunc serve) {
  auto l = ListenUnix(ctx, path);
  if (!l.ok()) return l.error();
  std::shared_ptr<netconn::SocketListener> listener = std::move(*l);
  return RunFunc([listener, serve = std::move(serve)](const base::Context& run_ctx) {
    base::Error err = serve(run_ctx, *listener);
    // The listener may be closed already (serve's own way to stop accepting).
    listener->Close().IgnoreError();
    return err;
  });
}

base::Result<StartFunc> ListenAndStart(const base::Context& ctx, std::string_view path, StartServeFunc serve) {
  auto l = ListenUnix(ctx, path);
  if (!l.ok()) return l.error();
  std::shared_ptr<netconn::SocketListener> listener = std::move(*l);
  return StartFunc([listener, serve = std::move(serve)](const base::Context& run_ctx, FinishFunc finish) {
    serve(run_ctx, *listener, [listener, finish = std::move(finish)](base::Error err) {
      listener->Close().IgnoreError();
      finish(std::move(err));
    });
  });
}

namespace {

// One run of an Every task.
struct ticking {
  std::mutex mu;
  base::Periodic timer;
  base::LoopRegistration done;

  // Both the context's end and a panicking tick stop it, maybe at once.
  void Stop() {
    base::Periodic t;
    {
      std::lock_guard lock(mu);
      t = std::move(timer);
    }
    t.Reset();
  }
};

// What a started task's registrations live in: the start function, which the supervisor keeps
// while the task may run.
template <typename T>
struct current {
  std::mutex mu;
  std::shared_ptr<T> run;
  std::shared_ptr<T> Begin() {
    auto fresh = std::make_shared<T>();
    std::lock_guard lock(mu);
    run = fresh;
    return fresh;
  }
};

struct whileRunning {
  base::LoopRegistration done;
};

}  // namespace

StartFunc Every(const char* name, base::Duration first, TickFunc tick) {
  auto holder = std::make_shared<current<ticking>>();
  return [holder, name, first, tick = std::move(tick)](const base::Context& ctx, FinishFunc finish) {
    auto st = holder->Begin();
    std::lock_guard lock(st->mu);
    st->timer = base::Periodic(name, first, [name, tick, ctx, finish, raw = st.get()]() -> base::Duration {
      try {
        return tick(ctx);
      } catch (...) {
        // As a task's thread would: the panic is its failure, and it ticks no more.
        base::Panic p = base::CurrentExceptionAsPanic();
        base::ReportPanic(name, p);
        raw->Stop();
        finish(base::Errorf("panic in %s: %v", name, p.error()));
        return base::Duration(0);
      }
    });
    st->done = base::EventLoop::Process().WhenDone(name, ctx, [raw = st.get(), finish] {
      raw->Stop();
      finish({});
    });
  };
}

StartFunc WhileRunning(const char* name, std::function<base::Error(const base::Context&)> begin,
                       std::function<base::Error()> end) {
  auto holder = std::make_shared<current<whileRunning>>();
  return [holder, name, begin = std::move(begin), end = std::move(end)](const base::Context& ctx, FinishFunc finish) {
    if (base::Error err = begin(ctx)) return finish(std::move(err));
    auto st = holder->Begin();
    st->done = base::EventLoop::Process().WhenDone(name, ctx, [end, finish = std::move(finish)] { finish(end()); });
  };
}

namespace {
base::Result<std::shared_ptr<socketforward::listener>> forwardListen(const std::string& name, size_t buffer = 0) {
  auto l = socketforward::Listen(name, buffer);
  if (!l.ok()) return base::Errorf("socket forwarding on %s: %w", name, l.error());
  return *l;
}
}  // namespace

base::Result<RunFunc> ForwardAndRun(const std::string& name, ForwardServeFunc serve) {
  auto l = forwardListen(name);
  if (!l.ok()) return l.error();
  std::shared_ptr<netconn::Listener> listener = *l;
  return RunFunc([listener, serve = std::move(serve)](const base::Context& run_ctx) {
    base::Error err = serve(run_ctx, *listener);
    listener->Close().IgnoreError();
    return err;
  });
}

base::Result<StartFunc> ForwardAndStart(const std::string& name, ForwardStartFunc start, size_t buffer) {
  auto l = forwardListen(name, buffer);
  if (!l.ok()) return l.error();
  return StartFunc([listener = *l, start = std::move(start)](const base::Context& run_ctx, FinishFunc finish) {
    start(run_ctx, listener, [listener, finish = std::move(finish)](base::Error err) {
      listener->Close().IgnoreError();
      finish(std::move(err));
    });
  });
}

}  // namespace norvak::services
