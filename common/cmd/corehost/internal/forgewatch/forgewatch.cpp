#include "common/cmd/corehost/internal/forgewatch/forgewatch.h"

#include <filesystem>

#include "base/format.h"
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
  forgewatch() : dataRoot(paths::Home(".norvak", "kilnview")) {
    superviseFunc = [this](const base::Context& ctx) { return makeCmdAndRun(ctx); };
  }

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
      base::Error first;
      {
        base::ErrGroup group(ctx);
        const base::Context& r = group.context();
        group.Go([&, r]() -> base::Error {
          base::Error err = superviseFunc(r);
          if (!err || r.IsDone()) return {};
          if (!shouldRun) return stopMarker;
          Log().Infof("tasks stopped: %s", err);
          return err;
        });
        group.Go([&, r]() -> base::Error {
          while (shouldRun) {
            auto wanted = desiredState.Recv(r);
            if (!wanted) return {};
            shouldRun = *wanted;
          }
          return stopMarker;  // ends r, and with it the child
        });
        first = group.Wait();
      }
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

  base::Error makeCmdAndRun(const base::Context& ctx) {
    auto path = paths::InstallPaths().BuildBinary();
    if (!path.ok()) return path.error();
    auto filtering = errorfilteringwriter::New(logger::Component("tasks.build").Writer(),
                                               errorfilteringwriter::FilterLogLevelErrors);
    {
      std::lock_guard lock(loggerM);
      taskLogger = filtering;
    }
    base::Command cmd(ctx, *path);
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
    base::Error err = cmd.Start();
    (*output)->Started();
    if (err) return err;
    return cmd.Wait();
  }

  base::Channel<bool> desiredState{0};
  base::Channel<bool> stopped{0};
  std::mutex resetM;
  std::mutex loggerM;
  std::shared_ptr<errorfilteringwriter::ErrorFilteringWriter> taskLogger;
  const std::string dataRoot;
  std::atomic<bool> running{false};
  std::function<base::Error(const base::Context&)> superviseFunc;
};

}  // namespace

std::shared_ptr<Forgewatch> New() { return std::make_shared<forgewatch>(); }

}  // namespace norvak::corehost::forgewatch
