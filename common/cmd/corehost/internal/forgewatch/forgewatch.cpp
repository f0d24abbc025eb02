#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/channel_watch.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/sync.h"
#include "common/pkg/logger/childoutput.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/pipe.h"

extern char** environ;

namespace norvak::corehost::forgewatch {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("forgewatch");
  return log;
}

class forgewatch : public Forgewatch {
 public:
  forgewatch() : dataRoot(paths::Home(".norvak", "kilnview")) {}

  base::Error Initialize() override { return {}; }

  ~forgewatch() override {
    watch_.Reset();
    exitWatch_.Reset();  // its callback uses members that go before it
  }

  void Start(const base::Context& ctx, std::function<void(base::Error)> finish) override {
    finish_ = std::move(finish);
    shouldRun_ = true;
    begun_ = false;
    watch_ = base::ChannelWatch("forgewatch", ctx, {&desiredState, &exited_}, [this, ctx] { return step(ctx); });
  }

  base::Error Reset(const base::Context& ctx) override {
    std::lock_guard lock(resetM);
    Log().Info("reset");
    const bool wasRunning = running;
    if (wasRunning) {
      if (base::Error err = stop(ctx)) return base::Wrap(err, "stopping forgewatch");
    }
    Log().Infof("deleting %s", dataRoot);
    std::error_code ec;
    std::filesystem::remove_all(dataRoot, ec);
    if (ec) return base::Wrap(base::PathErrno("unlinkat", dataRoot, ec.value()), base::Sprintf("removing %s", dataRoot));
    if (wasRunning) {
      if (base::Error err = start(ctx)) return base::Wrap(err, "starting forgewatch");
    }
    return {};
  }

 private:
  base::Error start(const base::Context& ctx) { return desiredState.Send(true, ctx); }

  base::Error stop(const base::Context& ctx) {
    NORVAK_RETURN_IF_ERROR(desiredState.Send(false, ctx));
    if (!stopped.Recv(ctx)) return ctx.Err();
    return {};
  }

  // The child as it runs, with the carrier of its output.
  struct Child {
    explicit Child(const base::Context& ctx, const std::string& path) : cmd(ctx, path) {}
    base::Command cmd;
    std::unique_ptr<logger::ChildOutput> output;
  };

  // The child, ready to start.
  base::Result<std::unique_ptr<Child>> prepareChild(const base::Context& ctx) {
    auto path = paths::InstallPaths().BuildBinary();
    if (!path.ok()) return path.error();
    auto filtering = errorfilteringwriter::New(logger::Component("tasks.build").Writer(),
                                               errorfilteringwriter::FilterLogLevelErrors);
    {
      std::lock_guard lock(loggerM);
      taskLogger = filtering;
    }
    auto child = std::make_unique<Child>(ctx, *path);
    base::Command& cmd = child->cmd;
    cmd.Path = *path;
    // Ended with the backend however it ends, not only when the context does.
    cmd.ParentDeathSignal = SIGKILL;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Its RPC library logs errors only, without verbosity.
    env.push_back("GRPC_GO_LOG_SEVERITY_LEVEL=error");
    env.push_back("GRPC_GO_LOG_VERBOSITY_LEVEL=0");
    cmd.Env = env;
    auto output = logger::ChildOutput::Attach(cmd, filtering);
    if (!output.ok()) return output.error();
    child->output = std::move(*output);
    return child;
  }

  // One step of the supervision, on a worker of the pool, one at a time: what changed (the
  // context, a wish, the child's exit) moves it on.
  base::ChannelWatch::Next step(const base::Context& ctx) {
    if (ctx.IsDone()) {
      end({});
      return base::ChannelWatch::kEnd;
    }
    if (!begun_) {
      begun_ = true;
      if (base::Error err = launch(ctx)) return fail(err);
      return base::ChannelWatch::kAgain;
    }
    if (auto wanted = desiredState.TryRecv()) {
      if (*wanted && !shouldRun_) {
        shouldRun_ = true;
        if (base::Error err = launch(ctx)) return fail(err);
      } else if (!*wanted && shouldRun_) {
        shouldRun_ = false;
        endChild();
        running = false;
        Log().Info("waiting until we should start");
        stopped.Send(true, ctx).IgnoreError();  // the Reset that asked waits for it
      }
      return base::ChannelWatch::kAgain;
    }
    if (exited_.TryRecv() && child_) {
      base::Error err = reap();
      if (ctx.IsDone()) return base::ChannelWatch::kAgain;  // killed as the context ended
      if (err) {
        Log().Infof("tasks stopped: %s", err);
        return fail(err);
      }
      // Ended well: not started again until it has been told to stop.
    }
    return base::ChannelWatch::kWait;
  }

  base::ChannelWatch::Next fail(const base::Error& err) {
    end(base::Wrap(err, "running forgewatch"));
    return base::ChannelWatch::kEnd;
  }

  void end(base::Error result) {
    endChild();
    running = false;
    {
      std::lock_guard lock(loggerM);
      if (taskLogger) taskLogger->Close().IgnoreError();
      taskLogger.reset();
    }
    if (auto finish = std::exchange(finish_, nullptr)) finish(std::move(result));
  }

  // Starts the child with its exit watched by the event loop. The parent-death signal follows
  // the thread that started the child, and a worker of the pool ends once idle: the child is
  // started on the loop thread, which lives as long as the process's loop (a vfork, which
  // holds the loop only until the child has called exec).
  base::Error launch(const base::Context& ctx) {
    Log().Info("starting");
    running = true;
    auto [childCtx, cancel] = base::WithCancel(ctx);
    cancelChild_ = cancel;
    auto child = prepareChild(childCtx);
    base::Error err = child.ok() ? base::Error() : child.error();
    if (!err) {
      base::Channel<base::Error> started(1);
      base::Command& cmd = (*child)->cmd;
      base::LoopRegistration post = base::EventLoop::Process().Post(
          "forgewatch start", [&] { (void)started.TrySend(cmd.Start()); }, base::RunOn::kLoop);
      auto result = started.Recv();
      (*child)->output->Started();
      err = result ? *result : base::ErrClosed;
    }
    if (err) {
      cancelChild_();
      if (ctx.IsDone()) return {};
      Log().Infof("tasks stopped: %s", err);
      return err;
    }
    child_ = std::move(*child);
    exitWatch_ = child_->cmd.WaitAsync("forgewatch", [this](base::Error err) {
      exitErr_ = std::move(err);
      (void)exited_.TrySend(true);
    });
    return {};
  }

  // The child has exited: its status, with its output carried to its end. A child still
  // running is killed and reaped as its wait goes.
  base::Error reap() {
    exitWatch_.Reset();
    base::Error err = std::exchange(exitErr_, {});
    child_.reset();
    cancelChild_();
    // A named pipe goes with its server; the socket that stands for it here stays behind a
    // killed forgewatch, and nothing else serves it.
    if (auto sock = platform::PipeSocketPath(paths::HostServiceSockets().Build()); sock.ok()) ::unlink(sock->c_str());
    return err;
  }

  // Kills a child still running and waits for it.
  void endChild() {
    if (!child_) return;
    cancelChild_();
    reap().IgnoreError();  // killed on purpose
    (void)exited_.TryRecv();
  }

  base::ChannelWatch watch_;
  std::function<void(base::Error)> finish_;
  bool shouldRun_ = true, begun_ = false;
  std::unique_ptr<Child> child_;
  base::CancelFunc cancelChild_ = [] {};
  base::ChildWait exitWatch_;
  base::Error exitErr_;  // the child's status, once exited_ has told of it
  base::Channel<bool> exited_{1};
  base::Channel<bool> desiredState{0};
  base::Channel<bool> stopped{0};
  std::mutex resetM;
  std::mutex loggerM;
  std::shared_ptr<errorfilteringwriter::ErrorFilteringWriter> taskLogger;
  const std::string dataRoot;
  std::atomic<bool> running{false};
};

}  // namespace

std::shared_ptr<Forgewatch> New() { return std::make_shared<forgewatch>(); }

}  // namespace norvak::corehost::forgewatch
