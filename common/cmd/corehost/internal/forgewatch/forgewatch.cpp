#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/sync.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/childoutput.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"

extern char** environ;

namespace norvak::corehost::forgewatch {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("forgewatch");
  return log;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("forgewatch", {});
  return h;
}

class forgewatch : public Forgewatch {
 public:
  forgewatch() : dataRoot(paths::Home(".norvak", "kilnview")) {}

  base::Error Initialize() override { return {}; }

  base::Error Run(const base::Context& ctx) override {
    std::atomic<bool> shouldRun{true};
    const base::Error stopMarker = errs().New("should stop");
    struct closeLogger {
      forgewatch* f;
      ~closeLogger() {
        std::lock_guard lock(f->loggerM);
        if (f->taskLogger) f->taskLogger->Close().IgnoreError();
        f->taskLogger.reset();
      }
    } closing{this};

    while (!ctx.IsDone()) {
      while (!shouldRun) {
        Log().Info("waiting until we should start");
        auto wanted = desiredState.Recv(ctx);
        if (!wanted) return {};
        shouldRun = *wanted;
      }
      Log().Info("starting");
      running = true;
      base::Error first = supervise(ctx, shouldRun, stopMarker);
      running = false;
      if (!shouldRun) stopped.Send(true, ctx).IgnoreError();
      if (first == stopMarker) continue;
      if (first) return base::Wrap(first, "running forgewatch");
    }
    return {};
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

  base::Result<std::unique_ptr<Child>> startChild(const base::Context& ctx) {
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
    base::Error err = cmd.Start();
    child->output->Started();
    if (err) return err;
    return child;
  }

  // Runs the child until it fails, it should stop (stopMarker) or ctx ends (no error). A child
  // that ends well is not started again until it has been told to stop. The child is started
  // and waited for on the calling task, which so lives as long as the child: its parent-death
  // signal follows the thread that started it. Its exit is learnt from the event loop, so that
  // no thread waits for it beside this one.
  base::Error supervise(const base::Context& ctx, std::atomic<bool>& shouldRun, const base::Error& stopMarker) {
    auto [r, cancel] = base::WithCancel(ctx);
    auto child = startChild(r);
    if (!child.ok()) {
      cancel();
      if (ctx.IsDone()) return {};
      Log().Infof("tasks stopped: %s", child.error());
      return child.error();
    }
    base::Command& cmd = (*child)->cmd;
    base::Channel<bool> exited(1);
    base::LoopRegistration exitWatch;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cmd.Pid(), 0));
    if (pidfd >= 0) {
      exitWatch = base::EventLoop::Process().WatchChild(
          "forgewatch", pidfd, [&exited] { (void)exited.TrySend(true); }, base::RunOn::kLoop);
    } else {
      (void)exited.TrySend(true);  // no watch: Wait below learns of the exit
    }
    bool alive = true;
    base::Error result;
    for (;;) {
      bool gone = false;
      std::optional<bool> wanted;
      std::vector<base::SelectCase> cases;
      cases.push_back(base::SelectCase::Recv<bool>(desiredState, [&](std::optional<bool> v) { wanted = v; }));
      if (alive) cases.push_back(base::SelectCase::Recv<bool>(exited, [&](std::optional<bool>) { gone = true; }));
      if (base::Select(r, std::move(cases)) < 0) break;  // ctx ended: the child is killed below
      if (gone) {
        alive = false;
        exitWatch.Reset();
        base::Error err = cmd.Wait();
        if (r.IsDone()) break;  // killed as the context ended, which Select may not have seen yet
        if (!err) continue;     // ended well: waits for the wish to stop
        Log().Infof("tasks stopped: %s", err);
        result = err;
        break;
      }
      if (!wanted) break;
      shouldRun = *wanted;
      if (!shouldRun) {
        result = stopMarker;
        break;
      }
    }
    cancel();  // kills a child still running
    exitWatch.Reset();
    if (pidfd >= 0) ::close(pidfd);
    if (alive) (void)cmd.Wait();
    child->reset();  // the output is carried to its end
    return result;
  }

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
