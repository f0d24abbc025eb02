/*
 * The command line of the kindling binary: Main picks the command, answers help and version itself
 * and hands run and jump to the code that does the work. For run, the flags become a RunOptions
 * and doRun gets a context that a signal cancels. For jump, the process moves into the VM's root
 * and is replaced by /init, so control comes back only after a failure. Errors of commands and
 * flags pass through failed, which turns them into output, a fatal log line and exit status 1.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "osmason/pkg/kindling/kindling.h"

extern char** environ;

namespace norvak::osmason::kindling {
namespace {

logger::ComponentLogger log() { return logger::ComponentLogger(logger::ProcessLogger()); }

constexpr const char* kNameCheck =
    "\nIt looks like you have tried to invoke the norvak CLI from the norvak-desktop WSL2 distribution. This is not "
    "supported.\n\nPlease invoke the norvak CLI from the Windows Command Prompt, PowerShell, or other compatible "
    "terminals.\n\nIf you wish to interact with Norvak Desktop from a third-party WSL2 distribution, such as Ubuntu, "
    "please enable the Norvak Desktop WSL2 integration for it. See: "
    "https://docs.norvak.example/desktop/features/wsl/#enabling-norvak-support-in-wsl-2-distros\n\n";

constexpr const char* kUsage =
    "Usage:\n  kindling <command> [options]\n\nAvailable Commands:\n"
    "  jump        jump\n  run         run [options]\n  version     deprecated\n";

constexpr const char* kRunUsage =
    "Usage:\n  kindling run [options]\n\nFlags:\n"
    "      --base-image string      Path to the base image iso file\n"
    "      --cli-iso string         Path to the ISO file containing Linux CLI tools\n"
    "      --data-disk string       uuid of the vhdx to use as data disk (hex string)\n"
    "  -h, --help                   help for run\n"
    "      --trace-context string   trace context of the startup trace\n";

// The typo and the doubled suffix are what users have always been shown; scripts match them.
constexpr const char* kVersionHelp =
    "the command is depecated in favor of /etc/kindling_versionsion\n\nUsage:\n  kindling version\n\nFlags:\n"
    "  -h, --help   help for version\n";

// A context that SIGINT or SIGHUP cancels. The signals are blocked before any other thread
// exists and taken by one task.
class SignalContext {
 public:
  SignalContext() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Threads started later inherit this mask, so the signals wait for the signalfd instead of
    // ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // The watcher has a stop of its own, so that the destructor can end it when no signal came,
    // and it keeps reading signals after the first has cancelled ctx_.
    std::tie(stopCtx_, stop_) = base::WithCancel(base::Context::Background());
    watch_ = base::Task("signals", [this] {
      pollfd p[2] = {{sfd_, POLLIN, 0}, {stopCtx_.DoneFd(), POLLIN, 0}};
      while (!stopCtx_.IsDone()) {
        // Waits without a time limit for a signal or for stop_, whose context makes the second
        // descriptor readable.
        if (poll(p, 2, -1) > 0 && p[0].revents) {
          signalfd_siginfo info;
          // The read takes the signal off the descriptor; otherwise the next poll would return at
          // once, over and over.
          if (read(sfd_, &info, sizeof info) == sizeof info) cancel_();
        }
      }
    });
  }
  ~SignalContext() {
    // Stop, join, then close: the watcher uses sfd_ until it has ended.
    stop_();
    watch_.Join();
    close(sfd_);
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  int sfd_ = -1;
  base::CancelFunc cancel_, stop_;
  base::Context ctx_, stopCtx_;
  base::Task watch_;
};

// The command failed: "Error:" and the message, then the fatal line, and exit status 1.
int failed(const base::Error& err) {
  std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
  // With an empty exit function Fatalf only writes its line and control returns here, so Main can
  // still unwind and destroy its SignalContext.
  logger::ProcessLogger()->SetExitFunc([](int) {});
  log().Fatalf("%+v", err);
  return 1;
}

// "--name value" and "--name=value" of the run command's four flags.
base::Result<RunOptions> parseRunFlags(const std::vector<std::string>& args, bool* help) {
  RunOptions o;
  // The map points into o, so a parsed value lands directly in its option; a repeated flag
  // overwrites the earlier value.
  const std::map<std::string, std::string*> flags = {{"base-image", &o.baseImagePath},
                                                     {"cli-iso", &o.cliIsoPath},
                                                     {"trace-context", &o.traceContext},
                                                     {"data-disk", &o.dataDiskId}};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      *help = true;
      // Arguments after the help flag are not looked at, but a mistake before it is still
      // reported.
      return o;
    }
    if (!base::HasPrefix(a, "--")) return base::Errorf("unknown command %q for \"kindling run\"", a);
    std::string name = a.substr(2), value;
    bool hasValue = false;
    // Only the first "=" splits, so "--trace-context=a=b" gives the value "a=b". "--cli-iso=" sets
    // an empty value and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags.find(name);
    if (it == flags.end()) return base::Errorf("unknown flag: --%s", name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: --%s", name);
      // The next argument is taken whatever it looks like, and the loop then skips it.
      value = args[++i];
    }
    *it->second = value;
  }
  return o;
}

}  // namespace

// Needs a mount namespace of its own, a root that is a mount point with a folder "parent-distro"
// in it, and the target network namespace open as descriptor 3. It returns only on failure, and
// steps already done are not undone.
base::Error doJump(const std::string& root) {
  if (chdir(root.c_str()) != 0) return base::Wrap(base::Errno(errno), "chdir - before pivot");
  // Both paths are relative to the folder just entered. The old root stays reachable below
  // "parent-distro".
  if (syscall(SYS_pivot_root, ".", "parent-distro") != 0) return base::Wrap(base::Errno(errno), "pivotRoot");
  if (chdir("/") != 0) return base::Wrap(base::Errno(errno), "second chdir");
  log().Info("switching to target netns");
  // The process is single-threaded here: joining on this thread is joining for good.
  if (setns(3, CLONE_NEWNET) != 0) return base::Wrap(base::Errno(errno), "switching to target netns");
  // Descriptor 3 has done its work; close-on-exec keeps it from /init.
  if (fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return base::Wrap(base::Errno(errno), "set CLOEXEC on netns fd");
  log().Info("execing /init");
  char init[] = "/init";
  char* argv[] = {init, nullptr};
  // The pid and the environment carry over to /init.
  execve(init, argv, environ);
  return base::PathErrno("exec", init, errno);
}

int Main(int argc, char** argv) {
  // The name the binary was started under decides, so a link called "norvak" gets the explanation
  // whatever its arguments are.
  if (argc > 0 && std::filesystem::path(argv[0]).filename() == "norvak") {
    std::fputs(kNameCheck, stderr);
    return 1;
  }
  paths::Init(paths::ModeVM);
  // With argc 0 the min makes the range empty instead of letting it start past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "version") {
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
      std::fputs(kVersionHelp, stdout);
      return 0;
    }
    if (!args.empty()) return failed(base::Errorf("unknown command %q for \"kindling version\"", args[0]));
    std::puts("post-4.31");
    return 0;
  }
  if (command == "jump") {
    if (!args.empty()) return failed(base::Errorf("unknown command %q for \"kindling jump\"", args[0]));
    // The error is passed on unchecked, since doJump returns only when it has one.
    return failed(doJump(Layout{}.Root));
  }
  if (command == "run") {
    bool help = false;
    auto o = parseRunFlags(args, &help);
    if (!o.ok()) return failed(o.error());
    if (help) {
      std::fputs(kRunUsage, stdout);
      return 0;
    }
    // Built before doRun, so that threads started there inherit the blocked signals.
    SignalContext signals;
    if (auto err = doRun(signals.ctx(), *o)) return failed(err);
    return 0;
  }
  return failed(base::Errorf("unknown command %q for \"kindling\"", command));
}

}  // namespace norvak::osmason::kindling
