/*
 * Starts each UI window as a child process, keeps it in cmds under cmdsM while it runs, and reacts
 * to how it ends. The Open* methods differ only in destination and arguments and meet in open,
 * which registers the window and hands its wait to the event loop; the loop then leads to exited
 * and handleExit, which may call open again after a crash. The watching count and the closing flag
 * let the destructor kill what runs and wait until the last exit is handled. OpenDetached stays
 * outside this bookkeeping, and the machine-wide checks go by /proc instead of cmds.
 */
#include "common/cmd/corehost/internal/electron/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/channel.h"
#include "base/loop.h"
#include "base/no_destructor.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/childoutput.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logger/timestamp_writer.h"
#include "common/pkg/paths/paths.h"
#include "platform/env.h"

extern char** environ;

namespace norvak::corehost::electron {
namespace {

// Never destroyed: the UI's watcher thread may still log while the process exits.
const logger::ComponentLogger& Log() {
  static const base::NoDestructor<logger::ComponentLogger> log(logger::Component("electron"));
  return *log;
}

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("electron", {});
  return h;
}

// Resolves symbolic links so the path can be compared with a /proc exe link, which the kernel
// gives resolved. A path that can't be resolved, such as that of a missing file, comes back as it
// was.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The way a UI process crashes here, as an access violation ends it on Windows.
bool crashed(const base::Command& cmd) { return cmd.TermSignal() == SIGSEGV; }

}  // namespace

Launcher::Launcher(std::function<std::string()> executable, std::function<bool()> analyticsEnabled,
                   std::shared_ptr<Alerter> alert)
    : executable(std::move(executable)), analyticsEnabled(std::move(analyticsEnabled)), alert(std::move(alert)) {}

// One window's process, from its start to the end of its exit's handling.
struct Launcher::window {
  window(const std::string& exe, std::vector<std::string> argv, std::string destination, std::vector<std::string> callerArgs)
      : cmd(exe, std::move(argv)), destination(std::move(destination)), callerArgs(std::move(callerArgs)) {}
  base::Command cmd;
  std::vector<std::unique_ptr<logger::ChildOutput>> outputs;
  const std::string destination;
  const std::vector<std::string> callerArgs;
  base::ChildWait exit;  // last: it goes first
};

Launcher::~Launcher() {
  life.second();
  // The wait below gives this lock up while it sleeps, which lets exited take it to erase its
  // window and lower watching.
  std::unique_lock lock(cmdsM);
  closing = true;
  for (const auto& [pid, w] : cmds) w->cmd.Signal(SIGKILL).IgnoreError();  // exited meanwhile
  // Each exit is still told of, as when the window is closed.
  ended.wait(lock, [this] { return watching == 0; });
}

base::Error Launcher::Open(const std::string& destination, const std::vector<std::string>& args) {
  return open(destination, args);
}

base::Error Launcher::OpenDashboard(const std::string& reason) { return open("dashboard", {"--reason=" + reason}); }

base::Error Launcher::OpenTray(bool dashboard) {
  if (dashboard) return open("dashboard", {"--reason=open-tray"});
  return open("tray", {});
}

base::Error Launcher::OpenLoginPrompt() { return open("login", {}); }

base::Error Launcher::OpenInstallScreen() { return open("install", {}); }

base::Error Launcher::OpenProxyLogin(const std::string& proxy, const std::string& id) {
  return open("proxy-login", {"--proxy=" + proxy, "--id=" + id});
}

base::Error Launcher::open(const std::string& destination, std::vector<std::string> callerArgs) {
  // callerArgs stays as the caller gave it, since the window keeps it for a restart. Had the
  // consent and name been added to it, each restart would add them a second time; this way a
  // restart also asks for the consent anew.
  std::vector<std::string> argv = callerArgs;
  argv.push_back(std::string("--analytics-enabled=") + (analyticsEnabled && analyticsEnabled() ? "true" : "false"));
  const std::string exe = executable();
  if (exe.empty()) return errs().New("invalid electron binary path");
  argv.push_back("--name=" + destination);
  auto w = std::make_shared<window>(exe, std::move(argv), destination, std::move(callerArgs));
  base::Command& cmd = w->cmd;
  cmd.Path = exe;
  // A window of a backend that crashed or was killed would talk to nothing. The signal follows
  // the thread that started the child, and a worker of the pool ends once idle: the child is
  // started on the loop thread, which lives as long as the process's loop (a vfork, which
  // holds the loop only until the child has called exec).
  cmd.ParentDeathSignal = SIGKILL;
  // Each stream to its own log file, every line stamped.
  const std::string base = std::filesystem::path(exe).filename().string();
  // A program named ui gives the base names ui.stdout and ui.stderr. A failure on either stream
  // ends the open before anything is started or registered.
  for (auto [stream, suffix] : {std::pair{&cmd.Stdout, ".stdout"}, std::pair{&cmd.Stderr, ".stderr"}}) {
    auto file = logger::Open(paths::HostLogDir(), base + suffix);
    if (!file.ok()) return file.error();
    auto out = logger::ChildOutput::AttachStream(*stream, logger::TimestampWriter(*file));
    if (!out.ok()) return out.error();
    w->outputs.push_back(std::move(*out));
  }
  cmd.Dir = paths::Home();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("HOME=" + paths::Home());
  cmd.Env = env;
  Log().Infof("Opening Electron: %s", base::Join(cmd.Args, " "));

  // Held from here to the return, so exited can't look for the window in cmds before it has been
  // entered there, and the destructor sees a window either not started or fully registered.
  std::unique_lock lock(cmdsM);
  // The first window gets a head start before any other is started.
  const auto now = std::chrono::steady_clock::now();
  // Cancelling life cuts this wait short. If the destructor is then still waiting for the lock,
  // closing is false below: the window starts, is registered, and is killed by the destructor's
  // loop once this call lets go of the lock.
  if (headStartEnds > now) life.first.WaitFor(std::chrono::duration_cast<base::Duration>(headStartEnds - now));
  if (closing) return errs().New("the launcher is closing");
  // Room for one result, so the loop thread can leave it without a receiver ready. The posted
  // function refers to locals of this call, which stay valid because Recv blocks until the result
  // is in.
  base::Channel<base::Error> startedOnLoop(1);
  base::LoopRegistration post = base::EventLoop::Process().Post(
      "electron start", [&] { (void)startedOnLoop.TrySend(cmd.Start()); }, base::RunOn::kLoop);
  auto result = startedOnLoop.Recv();
  base::Error err = result ? *result : base::ErrClosed;
  // Done before the error is looked at, so the outputs are told of the attempt even when the start
  // failed.
  for (auto& o : w->outputs) o->Started();
  if (err) return errs().Wrap(err, "starting electron");
  const pid_t pid = cmd.Pid();
  // Holds whenever no other window is registered, not just once per launcher. The sole window's
  // restart after a crash gets a new head start too, because exited has already erased the old
  // entry.
  if (cmds.empty()) headStartEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  cmds[pid] = w;
  ++watching;
  // The callback's copy of w keeps the window alive after exited has erased it from cmds, so the
  // reference passed on stays valid through handleExit.
  w->exit = cmd.WaitAsync("electron", [this, w](base::Error waited) { exited(*w, std::move(waited)); });
  return {};
}

void Launcher::exited(window& w, base::Error waited) {
  const pid_t pid = w.cmd.Pid();
  {
    // Erased before the exit is handled: the process is reaped, so its id must no longer be
    // signalled. The lock is dropped again because handleExit, and open under it, take the same
    // non-recursive mutex.
    std::lock_guard lock(cmdsM);
    cmds.erase(pid);
  }
  handleExit(w, pid, std::move(waited));
  // Lowered only after handleExit. A restart has by then raised watching for the new window, so
  // the count goes 1, 2, 1 and the destructor never sees a false zero. The notification is sent
  // under the lock because the destructor may destroy the condition variable as soon as it can
  // take it.
  std::lock_guard lock(cmdsM);
  --watching;
  ended.notify_all();
}

void Launcher::handleExit(window& w, pid_t pid, base::Error waited) {
  const base::Command& cmd = w.cmd;
  // Three outcomes: no error is a normal end, an ExitError means the process ended with a failure
  // code or by a signal, and any other error means the wait itself failed, which leaves no exit
  // status to judge.
  const bool exitError = base::As<base::ExitError>(waited) != nullptr;
  if (!waited) {
    Log().Infof("electron pid %d shutdown successfully", pid);
    return;
  }
  if (!exitError) {
    Log().Errorf("electron pid %d returned unexpected error %s", pid, waited);
    return;
  }
  // A signal is reported the way a shell does: SIGKILL (9) gives 137 and SIGSEGV (11) gives 139.
  // Only the signal counts as a crash below, not a program that itself exits with 139.
  const int code = cmd.ExitCode() >= 0 ? cmd.ExitCode() : 128 + cmd.TermSignal();
  Log().Errorf("electron pid %d shutdown with exit code %d", pid, code);
  if (!crashed(cmd)) return;
  // The value before this crash is deducted, so the restart about to happen is included: the first
  // crash logs 10, the tenth 1, and the eleventh finds 0 and shows the message. All windows draw
  // on this one budget, and nothing refills it.
  int remaining;
  {
    std::lock_guard relock(cmdsM);
    if (closing) return;
    remaining = crashRetries;
    if (remaining > 0) crashRetries--;
  }
  if (remaining <= 0) {
    if (!alert) return;
    if (base::Error e = alert->DisplayErrorMessageBox(
            "Unable to launch Norvak Desktop",
            "An unexpected error occurred whilst trying to launch Norvak Desktop. This may be the result of high "
            "resource usage. Try again later.\n If the issue persists, contact Norvak support.")) {
      Log().Warn("unable to display UI failure message: ", e);
    }
    return;
  }
  Log().Errorf("electron pid %d crashed, will retry to start %d more times", pid, remaining);
  // For a sole window, open first waits out what is left of the crashed one's head start. A crash
  // 20 ms after the start delays the restart by about 480 ms, which keeps a UI that dies at once
  // from using up its retries in a burst. A start that fails here is not tried again.
  if (base::Error e = open(w.destination, w.callerArgs)) {
    Log().Errorf("electron pid %d failed to start again after crash: %s", pid, e);
  } else {
    Log().Infof("electron pid %d restarted after crash", pid);
  }
}

base::Error Launcher::OpenDetached(const std::string& page, const std::vector<std::string>& args) {
  const std::string exe = executable();
  if (exe.empty()) return base::Errorf("opening %s: the desktop UI program is not installed", page);
  // The name comes before the caller's arguments here, and no consent is passed, unlike in open.
  std::vector<std::string> argv{exe, "--name=" + page};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change or go before posix_spawn
  // has returned.
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the window does not go when this process's terminal or group does.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // An empty mask, because a child otherwise inherits the signals blocked in the calling thread
  // and would keep them blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Nothing of this process's: its output pipes would otherwise stay open as long as the window.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &files, &attr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return base::Errorf("opening %s: %w", page, base::PathErrno("fork/exec", exe, rc));
  Log().Infof("opened %s", page);
  return {};
}

base::Error Launcher::forEachUIProcess(const std::function<bool(pid_t)>& visit) {
  const std::string exe = executable();
  // Without an installed program there is nothing to match: IsRunning then answers false and
  // TerminateProcesses does nothing, both without error.
  if (exe.empty()) return {};
  const std::string want = base::ToLower(canonical(exe));
  DIR* proc = ::opendir("/proc");
  if (!proc) return base::PathErrno("open", "/proc", errno);
  while (dirent* e = ::readdir(proc)) {
    // Process folders are named by their id, which never starts with 0; this skips entries such as
    // self, sys and the dot folders.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char buf[PATH_MAX];
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;  // unreadable: not ours to judge
    if (base::ToLower(std::string(buf, static_cast<size_t>(n))) != want) continue;
    if (!visit(static_cast<pid_t>(std::atoi(e->d_name)))) break;
  }
  ::closedir(proc);
  return {};
}

base::Result<bool> Launcher::IsRunning() {
  bool found = false;
  NORVAK_RETURN_IF_ERROR(forEachUIProcess([&found](pid_t) {
    found = true;
    return false;
  }));
  return found;
}

base::Error Launcher::TerminateProcesses() {
  // Returning true goes on to the next match, where IsRunning stops at the first. A process that
  // ended since it was listed just makes kill fail, which is ignored.
  return forEachUIProcess([](pid_t pid) {
    (void)::kill(pid, SIGKILL);
    return true;
  });
}

void Launcher::TerminateSpawnedProcesses() {
  std::lock_guard lock(cmdsM);
  // SIGKILL is not taken for a crash, so no window is restarted. The entries stay until exited
  // removes them; this does not wait for that.
  for (const auto& [pid, w] : cmds) w->cmd.Signal(SIGKILL).IgnoreError();  // exited meanwhile
}

base::Error Launcher::CloseAll() {
  if (platform::LookupEnv("DEVHOME")) {
    TerminateSpawnedProcesses();
    return {};
  }
  return TerminateProcesses();
}

}  // namespace norvak::corehost::electron
