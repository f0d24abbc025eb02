#include "common/cmd/corehost/internal/electron/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/process.h"
#include "common/pkg/logger/logger.h"

extern char** environ;

namespace norvak::corehost::electron {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("electron");
  return log;
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

Launcher::Launcher(std::function<std::string()> executable) : executable(std::move(executable)) {}

Launcher::~Launcher() {
  (void)CloseAll();
  tasks.Stop();
}

base::Error Launcher::Open(const std::string& page, const std::vector<std::string>& args) {
  const std::string exe = executable();
  if (exe.empty()) return base::Errorf("opening %s: the desktop UI program is not installed", page);
  std::vector<std::string> argv{"--name=" + page};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [window, close] = base::WithCancel(tasks.context());
  std::promise<base::Error> started;
  auto result = started.get_future();
  tasks.Go("ui " + page, [exe, argv, window = window, &started](const base::Context&) {
    base::Command cmd(window, exe, argv);
    cmd.Path = exe;
    cmd.CancelSignal = SIGTERM;
    cmd.Stdout = base::Stdio::Inherit();
    cmd.Stderr = base::Stdio::Inherit();
    base::Error err = cmd.Start();
    started.set_value(err);
    if (!err) (void)cmd.Wait();
  });
  if (base::Error err = result.get()) {
    close();
    return base::Errorf("opening %s: %w", page, err);
  }
  Log().Infof("opened %s", page);
  std::lock_guard lock(m);
  windows.push_back(close);
  return {};
}

base::Error Launcher::OpenDetached(const std::string& page, const std::vector<std::string>& args) {
  const std::string exe = executable();
  if (exe.empty()) return base::Errorf("opening %s: the desktop UI program is not installed", page);
  std::vector<std::string> argv{exe, "--name=" + page};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the window does not go when this process's terminal or group does.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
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
  if (rc != 0) return base::Errorf("opening %s: %w", page, base::PathErrno("fork/exec", exe, rc));
  Log().Infof("opened %s", page);
  return {};
}

base::Error Launcher::OpenTray(bool dashboard) {
  if (dashboard) return Open("dashboard", {"--reason=open-tray"});
  return Open("tray");
}

base::Result<bool> Launcher::IsRunning() {
  const std::string exe = executable();
  if (exe.empty()) return false;
  const std::string want = canonical(exe);
  DIR* proc = ::opendir("/proc");
  if (!proc) return base::PathErrno("open", "/proc", errno);
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char buf[PATH_MAX];
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    if (std::string(buf, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

base::Error Launcher::CloseAll() {
  std::vector<base::CancelFunc> closing;
  {
    std::lock_guard lock(m);
    closing.swap(windows);
  }
  for (auto& close : closing) close();
  return {};
}

}  // namespace norvak::corehost::electron
