#include "common/cmd/corehost/internal/worktable/worktable.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/loop.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/pkg/logger/childoutput.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/watchdog/watchdog.h"

namespace norvak::corehost::worktable {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("worktable");
  return log;
}

// One start's worth of state: the pipe made by the initialiser serves the first start; a
// restart of the task gets a pipe of its own, since the first worktable took the handshake.
class devEnvs {
 public:
  devEnvs(std::string path, watchdog::Pipe pipe, std::shared_ptr<logger::LogFile> log)
      : path(std::move(path)), pipe(std::move(pipe)), log(std::move(log)) {}

  // Starts worktable and returns; finish gets how it ended, once it has: its exit is a
  // registration of the event loop, so no thread waits for it while it runs.
  void start(const base::Context& ctx, std::function<void(base::Error)> finish) {
    auto r = std::make_shared<running>();
    r->finish = std::move(finish);
    if (base::Error err = begin(ctx, *r)) return r->end(std::move(err));
    r->exit = r->cmd->WaitAsync("dev envs exit", [weak = std::weak_ptr(r)](base::Error err) {
      if (auto self = weak.lock()) self->exited(std::move(err));
    });
    std::lock_guard lock(m);
    current = r;
  }

 private:
  // One run of worktable, from its start to its exit.
  struct running {
    std::function<void(base::Error)> finish;
    std::unique_ptr<base::Command> cmd;
    std::unique_ptr<logger::ChildOutput> output;
    std::shared_ptr<base::PipeFile> closer;
    std::optional<pidfile::PidFile> record;
    // After cmd: it goes first, and kills and reaps a worktable still running.
    base::ChildWait exit;

    void exited(base::Error err) {
      end(err ? base::Wrap(err, "waiting for dev envs") : base::Error{});
    }

    // Whatever happens, worktable's only writer goes with the run, and so does its record.
    void end(base::Error err) {
      {
        base::LongWork carrying;
        output.reset();  // once all it wrote is in its log
      }
      if (closer) closer->Close().IgnoreError();  // worktable sees its input end either way
      if (record) {
        if (auto e = record->Delete()) Log().Warnf("removing the pid file of dev envs: %v", e);
      }
      finish(std::move(err));
    }
  };

  base::Error begin(const base::Context& ctx, running& r) {
    auto p = takePipe();
    if (!p.ok()) return base::Wrap(p.error(), "creating dev envs watchdog");
    r.closer = p->closer;
    r.cmd = std::make_unique<base::Command>(ctx, path, std::vector<std::string>{"-watchdog"});
    base::Command& cmd = *r.cmd;
    cmd.Path = path;
    // At the supervisor's end worktable is asked to stop, as its interrupt or terminate signal
    // does, and killed only when it does not: killed outright, it left its pipe behind.
    cmd.CancelSignal = SIGTERM;
    cmd.WaitDelay = std::chrono::seconds(5);
    cmd.Stdin = base::Stdio::Fd(p->reader->fd());
    auto output = logger::ChildOutput::Attach(cmd, log);
    if (!output.ok()) return base::Wrap(output.error(), "starting dev envs");
    base::Error started = cmd.Start();
    (*output)->Started();
    r.output = std::move(*output);
    p->reader->Close().IgnoreError();  // worktable holds its own copy
    if (started) return base::Wrap(started, "starting dev envs");

    const pidfile::PidFile record = pidfile::New(cmd.Pid(), cmd.Args[0]);
    if (base::Error err = record.Write()) {
      ::kill(cmd.Pid(), SIGKILL);
      cmd.Wait().IgnoreError();  // killed: reaped, its exit is known
      return base::Wrap(err, "writing pid file");
    }
    r.record = record;
    Log().Infof("started %s with pid %d", base::Join(cmd.Args, " "), cmd.Pid());
    return {};
  }

  base::Result<watchdog::Pipe> takePipe() {
    std::lock_guard lock(m);
    if (!used) {
      used = true;
      return pipe;
    }
    return watchdog::New();
  }

  const std::string path;
  std::mutex m;
  bool used = false;
  watchdog::Pipe pipe;
  std::shared_ptr<logger::LogFile> log;
  std::shared_ptr<running> current;  // the run in progress, kept until the next
};

class worktable : public Worktable {
 public:
  base::Result<StartFunc> StartDevEnvs(const base::Context&) override {
    auto path = paths::InstallPaths().DevEnvsBinary();
    if (!path.ok()) return base::Wrap(path.error(), "getting dev envs binary path");
    auto pipe = watchdog::New();
    if (!pipe.ok()) return base::Wrap(pipe.error(), "creating dev envs watchdog");
    auto log = logger::Open(paths::HostLogDir(), "worktable");
    if (!log.ok()) return base::Errorf("opening log file: %w", log.error());
    auto envs = std::make_shared<devEnvs>(*path, std::move(*pipe), std::move(*log));
    return StartFunc([envs](const base::Context& ctx, std::function<void(base::Error)> finish) {
      envs->start(ctx, std::move(finish));
    });
  }
};

}  // namespace

std::shared_ptr<Worktable> New() { return std::make_shared<worktable>(); }

}  // namespace norvak::corehost::worktable
