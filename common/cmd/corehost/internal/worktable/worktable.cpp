#include "common/cmd/corehost/internal/worktable/worktable.h"

#include <signal.h>

#include <mutex>

#include "base/format.h"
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

  base::Error run(const base::Context& ctx) {
    auto p = takePipe();
    if (!p.ok()) return base::Wrap(p.error(), "creating dev envs watchdog");
    // Whatever happens, worktable's only writer goes with this run.
    struct closeWriter {
      std::shared_ptr<base::PipeFile> closer;
      ~closeWriter() { closer->Close().IgnoreError(); }  // worktable sees its input end either way
    } closing{p->closer};

    base::Command cmd(ctx, path, {"-watchdog"});
    cmd.Path = path;
    cmd.Stdin = base::Stdio::Fd(p->reader->fd());
    auto output = logger::ChildOutput::Attach(cmd, log);
    if (!output.ok()) return base::Wrap(output.error(), "starting dev envs");
    base::Error started = cmd.Start();
    (*output)->Started();
    p->reader->Close().IgnoreError();  // worktable holds its own copy
    if (started) return base::Wrap(started, "starting dev envs");

    const pidfile::PidFile record = pidfile::New(cmd.Pid(), cmd.Args[0]);
    if (base::Error err = record.Write()) {
      ::kill(cmd.Pid(), SIGKILL);
      cmd.Wait().IgnoreError();  // killed: reaped, its exit is known
      return base::Wrap(err, "writing pid file");
    }
    struct deleteRecord {
      const pidfile::PidFile& record;
      ~deleteRecord() {
        if (auto err = record.Delete()) Log().Warnf("removing the pid file of dev envs: %v", err);
      }
    } deleting{record};
    Log().Infof("started %s with pid %d", base::Join(cmd.Args, " "), cmd.Pid());
    if (base::Error err = cmd.Wait()) return base::Wrap(err, "waiting for dev envs");
    return {};
  }

 private:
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
};

class worktable : public Worktable {
 public:
  base::Result<RunFunc> StartDevEnvs(const base::Context&) override {
    auto path = paths::InstallPaths().DevEnvsBinary();
    if (!path.ok()) return base::Wrap(path.error(), "getting dev envs binary path");
    auto pipe = watchdog::New();
    if (!pipe.ok()) return base::Wrap(pipe.error(), "creating dev envs watchdog");
    auto log = logger::Open(paths::HostLogDir(), "worktable");
    if (!log.ok()) return base::Errorf("opening log file: %w", log.error());
    auto envs = std::make_shared<devEnvs>(*path, std::move(*pipe), std::move(*log));
    return RunFunc([envs](const base::Context& ctx) { return envs->run(ctx); });
  }
};

}  // namespace

std::shared_ptr<Worktable> New() { return std::make_shared<worktable>(); }

}  // namespace norvak::corehost::worktable
