#include "common/cmd/corehost/services/norvakrun/norvakrun.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/pidfile/pidfile.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/jsonutil/jsonutil.h"
#include "common/pkg/logger/childoutput.h"
#include "common/pkg/logger/logger.h"
#include "platform/netconn/conn.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::services::norvakrun {
namespace {

namespace sf = ::norvak::socketforward;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("services");
  return log;
}

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

std::vector<std::string> withContext(const std::string& contextName, std::vector<std::string> args) {
  args.insert(args.begin(), {"--context", contextName});
  return args;
}

// The state of one started container, shared by its stop function and its tasks.
struct running {
  std::atomic<bool> stopping{false};
  base::Context r1, r2;
  base::CancelFunc cancelR1;
  base::TaskGroup group;
  std::mutex m;
  base::Error forwarderErr;
  running(base::Context r1, base::CancelFunc cancelR1, base::Context r2)
      : r1(std::move(r1)), r2(std::move(r2)), cancelR1(std::move(cancelR1)), group(this->r2) {}
};

}  // namespace

Installation Installed() {
  Installation inst;
  inst.cliPath = [] { return paths::InstallPaths().NorvakBinary(); };
  inst.buildNumber = []() -> base::Result<std::string> {
    auto v = version::Load();
    if (!v.ok()) return v.error();
    return (*v)->BuildNumber;
  };
  // The images' digests are recorded with the installation when it is built.
  inst.imageDigest = [](const std::string& image) -> base::Result<std::string> {
    auto file = paths::InstallPaths().DirParts({"resources", "service-images.json"});
    if (!file.ok()) return file.error();
    std::map<std::string, std::string> digests;
    if (base::Error err = jsonutil::ReadFile(*file, digests)) return err;
    auto it = digests.find(image);
    if (it == digests.end() || !it->second.starts_with("sha256:")) {
      return base::Errorf("no pinned digest for image %s", image);
    }
    return it->second;
  };
  inst.userID = [] { return paths::UserID(); };
  return inst;
}

base::Error waitForCLI(const base::Context& ctx, const Installation& inst, const std::string& cli,
                       const std::string& contextName) {
  for (;;) {
    base::Command ps(ctx, cli, withContext(contextName, {"ps"}));
    ps.Path = cli;
    if (!ps.Run()) return {};
    if (ctx.WaitFor(inst.retry)) return ctx.Err();
  }
}

base::Error removeOldContainers(const base::Context& ctx, const Installation& inst, const std::string& cli,
                                const std::string& contextName, const std::string& image) {
  const std::string user = inst.userID();
  if (user.empty()) return base::Error::New("no user ID");
  if (base::Error err = waitForCLI(ctx, inst, cli, contextName)) return base::Errorf("waiting for Norvak CLI: %w", err);
  const std::vector<std::string> list =
      withContext(contextName, {"ps", "-a", "--filter", "label=com.norvak.desktop.service", "--filter",
                                "label=user=" + user, "--filter", "label=image=" + image, "--format", "{{.ID}}"});
  Log().Infof("%s", cli + " " + base::Join(list, " "));
  base::Command ps(ctx, cli, list);
  ps.Path = cli;
  auto [out, err] = ps.CombinedOutput();
  if (err) return base::Errorf("getting container list: %w: %s", err, out);
  for (const std::string& id : base::Split(out, "\n")) {
    if (base::TrimSpace(id).empty()) continue;
    const std::vector<std::string> rm = withContext(contextName, {"rm", "-f", std::string(base::TrimSpace(id))});
    Log().Infof("%s", cli + " " + base::Join(rm, " "));
    base::Command remove(ctx, cli, rm);
    remove.Path = cli;
    auto [rmOut, rmErr] = remove.CombinedOutput();
    // Gone between listing and removal: what was wanted. Engines word it in either case.
    if (rmErr && !base::Contains(base::ToLower(rmOut), "no such container")) {
      return base::Errorf("removing container %s: %s: %w", base::TrimSpace(id), rmOut, rmErr);
    }
  }
  return {};
}

NorvakRun::NorvakRun(std::string image, std::vector<std::string> opts, std::vector<std::string> cmd,
                     Installation installation)
    : Image(std::move(image)), Opts(std::move(opts)), Cmd(std::move(cmd)), inst(std::move(installation)) {}

NorvakRun::~NorvakRun() { ensureStopped(); }

std::shared_ptr<sf::SocketForward> NorvakRun::forwarder() {
  std::lock_guard lock(m);
  return s;
}

base::Error NorvakRun::ensureRunning(const base::Context& ctx, const std::string& contextName) {
  std::lock_guard lock(m);
  if (doStop) return {};
  auto cli = inst.cliPath();
  if (!cli.ok()) return base::Errorf("getting norvak binary path: %w", cli.error());
  if (base::Error err = removeOldContainers(ctx, inst, *cli, contextName, Image)) {
    return base::Errorf("removing old containers: %w", err);
  }

  auto [r1, cancelR1] = base::WithCancel(ctx);
  auto [r2, cancelR2] = base::WithCancelCause(r1);
  (void)cancelR2;  // r2 ends with r1
  auto state = std::make_shared<running>(r1, cancelR1, r2);
  auto stop = [state, inst = inst, cli = *cli, contextName, image = Image]() -> base::Error {
    state->stopping = true;
    // Its own time: r2 has already ended when the run command crashed.
    auto [removal, done] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    base::Error e1 = removeOldContainers(removal, inst, cli, contextName, image);
    done();
    if (e1) e1 = base::Errorf("removing old containers: %w", e1);
    state->cancelR1();
    state->group.Stop();
    base::Error groupErr;
    {
      std::lock_guard l(state->m);
      if (state->forwarderErr && !isCancellation(state->forwarderErr)) groupErr = state->forwarderErr;
    }
    return base::Join({e1, groupErr});
  };
  auto fail = [&stop](base::Error err) {
    if (base::Error e = stop()) {
      Log().Errorf("stopping norvak run service: %v", e);
      bugsnag::FYI(base::Errorf("stopping norvak run service: %w", e));
    }
    return err;
  };

  if (base::Error err = waitForCLI(r2, inst, *cli, contextName)) return fail(base::Errorf("waiting for Norvak CLI: %w", err));
  auto build = inst.buildNumber();
  if (!build.ok()) return fail(base::Errorf("loading version: %w", build.error()));
  // Pinned: the tag alone could be moved to other content in the registry.
  auto digest = inst.imageDigest(Image);
  if (!digest.ok()) return fail(base::Errorf("pinning image %s: %w", Image, digest.error()));
  const std::string ref = base::Sprintf("%s:%s", Image, *build) + "@" + *digest;
  const std::string user = inst.userID();
  if (user.empty()) return fail(base::Error::New("no user ID"));

  std::vector<std::string> args = withContext(contextName, {"run", "-i", "--rm", "--log-driver", "none", "--label",
                                                            "user=" + user, "--label", "com.norvak.desktop.service",
                                                            "--label", "image=" + Image});
  args.insert(args.end(), Opts.begin(), Opts.end());
  args.push_back(ref);
  args.insert(args.end(), Cmd.begin(), Cmd.end());

  // One socket carries both directions: the command reads its input from it and writes its
  // output to it.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(base::Errorf("getting stdin pipe: %w", base::Errno(errno)));
  }
  auto cmd = std::make_shared<base::Command>(r2, *cli, args);
  cmd->Path = *cli;
  cmd->Stdin = base::Stdio::Fd(sv[1]);
  cmd->Stdout = base::Stdio::Fd(sv[1]);
  auto errors = logger::ChildOutput::AttachStream(cmd->Stderr, logger::Component(Image).Writer());
  if (!errors.ok()) {
    ::close(sv[0]);
    ::close(sv[1]);
    return fail(base::Errorf("getting stdout pipe: %w", errors.error()));
  }
  const std::string line = *cli + " " + base::Join(args, " ");
  Log().Infof("starting service container: %s", line);
  base::Error started = cmd->Start();
  ::close(sv[1]);
  (*errors)->Started();
  if (started) {
    ::close(sv[0]);
    return fail(base::Errorf("starting service container %s: %w", line, started));
  }
  const pidfile::PidFile record = pidfile::New(cmd->Pid(), *cli);
  if (base::Error err = record.Write()) {
    ::kill(cmd->Pid(), SIGKILL);
    cmd->Wait().IgnoreError();
    ::close(sv[0]);
    return fail(base::Errorf("writing pidfile: %w", err));
  }
  std::shared_ptr<logger::ChildOutput> errorsOut = std::move(*errors);
  state->group.Go("norvak run " + Image, [state, cmd, record, errorsOut, image = Image, line](const base::Context&) {
    base::Error err = cmd->Wait();
    if (auto derr = record.Delete()) Log().Warnf("removing the pidfile of norvak %s: %v", line, derr);
    if (state->r2.IsDone() || state->stopping) return;
    bugsnag::FYI(base::Errorf("norvak run %s: %w", image, err));
    Log().Errorf("norvak %s exited: %v", line, err);
    state->cancelR1();
  });

  sf::GlobalOpts opts;
  opts.RWC = std::make_shared<netconn::FdConn>(sv[0], netconn::Addr{"rwc", "rwc://"}, netconn::Addr{"rwc", "rwc://"});
  opts.Addr = "rwc://";
  s = sf::SocketForward::New(opts);
  state->group.Go("norvak run forwarder " + Image, [state, forwarder = s](const base::Context& c) {
    base::Error err = forwarder->Run(c);
    std::lock_guard l(state->m);
    state->forwarderErr = err;
  });
  doStop = stop;
  return {};
}

void NorvakRun::ensureStopped() {
  std::lock_guard lock(m);
  if (!doStop) return;
  if (base::Error err = doStop()) Log().Errorf("stopping service container: %v", err);
  doStop = nullptr;
}

base::Result<std::shared_ptr<sf::SocketForward>> GetContainerSocketforwarder(const base::Context& ctx,
                                                                             NorvakRun* recipe,
                                                                             const std::string& contextName) {
  if (!recipe) return std::shared_ptr<sf::SocketForward>();
  if (base::Error err = recipe->ensureRunning(ctx, contextName)) return base::Errorf("starting norvak run service: %w", err);
  return recipe->forwarder();
}

void RestartRemote(NorvakRun* recipe) {
  if (recipe) recipe->ensureStopped();
}

std::unique_ptr<NorvakRun> StatsRecipe(Installation inst) {
  return std::make_unique<NorvakRun>(
      "norvak/desktop-stats",
      std::vector<std::string>{"-v", "/var/lib/norvak/stats:/var/lib/norvak/stats", "--label", kContainerTestingLabel},
      std::vector<std::string>{"/usr/local/bin/stats"}, std::move(inst));
}

std::unique_ptr<NorvakRun> DiagnosticsRecipe(Installation inst) {
  return std::make_unique<NorvakRun>(
      "norvak/desktop-diagnostics",
      std::vector<std::string>{"--cap-add", "CAP_NET_RAW", "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_NET_ADMIN",
                               "--cap-add", "CAP_SYSLOG", "--pid=host", "-v",
                               "/var/lib/norvak/diagnostics:/var/lib/norvak/diagnostics", "-v",
                               "/var/run/norvak.sock:/var/run/norvak.sock", "--label", kContainerTestingLabel},
      std::vector<std::string>{}, std::move(inst));
}

std::unique_ptr<NorvakRun> ContainerFilesystemRecipe(Installation inst) {
  return std::make_unique<NorvakRun>(
      "norvak/desktop-container-filesystem",
      std::vector<std::string>{"-v", "/var/run/norvak.sock:/var/run/norvak.sock", "--cap-add", "CAP_DAC_OVERRIDE",
                               "--cap-add", "SYS_PTRACE", "--pid=host", "--label", kContainerTestingLabel},
      std::vector<std::string>{"/usr/bin/container-filesystem"}, std::move(inst));
}

std::unique_ptr<NorvakRun> VolumeContentsRecipe(Installation inst) {
  return std::make_unique<NorvakRun>(
      "norvak/desktop-volume-contents",
      std::vector<std::string>{"-v", "/var/lib/norvak/volumes:/var/lib/norvak/volumes", "--cap-add", "CAP_DAC_OVERRIDE",
                               "--cap-add", "CAP_FOWNER", "--label", kContainerTestingLabel},
      std::vector<std::string>{"/usr/bin/volume-contents"}, std::move(inst));
}

}  // namespace norvak::corehost::services::norvakrun
