#include "common/pkg/windows/shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/filepath.h"
#include "platform/env.h"

namespace norvak::windows::shell {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("shell", {});
  return h;
}

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("shell");
  return l;
}

base::Error shellError(const char* text) { return errs().New(text); }

// The shell call's parameter record; the handle of the started process is its pid here.
struct shellExecuteInfo {
  uint32_t cbSize = 112;
  uint32_t fMask = 0x40;  // keep the started process's handle
  std::optional<std::string> lpVerb, lpFile, lpParameters, lpDirectory;
  int nShow = 0;
  long hInstApp = 0;
  pid_t hProcess = 0;
};

// A text the platform call can take; none when empty or when it holds a NUL.
std::optional<std::string> platformText(const std::string& s) {
  if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

std::string elevateProgram() {
  std::string p = platform::Getenv("NORVAK_ELEVATE");
  if (!p.empty()) return p;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "elevate";
  return paths::Join(paths::Dir(std::string(self, static_cast<size_t>(n))), "elevate");
}

// The shell's code for an exec failure.
int codeOfErrno(int e) {
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: return 5;
    case ENOMEM: return 8;
    case ENOEXEC: return 11;
    default: return 2;
  }
}

void report(int fd, int code) {
  std::string s = std::to_string(code);
  [[maybe_unused]] ssize_t n = ::write(fd, s.data(), s.size());
}

// In the started process: becomes the program, or reports the shell code on fd and ends.
[[noreturn]] void becomeProgram(const shellExecuteInfo& info, int fd) {
  if (info.lpDirectory && ::chdir(info.lpDirectory->c_str()) != 0) {
    report(fd, codeOfErrno(errno) == 2 ? 3 : codeOfErrno(errno));
    _exit(127);
  }
  std::vector<std::string> argv;
  if (info.lpVerb && *info.lpVerb == "runas") {
    // Elevation: the stand-in records the request, asks for consent and reports on fd 3.
    if (::dup2(fd, 3) < 0) _exit(127);
    argv = {elevateProgram(), "--report-fd", "3", "--show", std::to_string(info.nShow), "--",
            info.lpFile.value_or("")};
  } else {
    argv = {info.lpFile.value_or("")};
  }
  // The shell splits its parameter text at blanks.
  if (info.lpParameters) {
    for (const std::string& a : base::Fields(*info.lpParameters)) argv.push_back(a);
  }
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execv(cargv[0], cargv.data());
  bool elevating = info.lpVerb && *info.lpVerb == "runas";
  // A missing stand-in means no way to elevate here: the shell reports the file not found.
  report(elevating ? 3 : fd, codeOfErrno(errno));
  _exit(127);
}

// ShellExecuteExW: sets hInstApp (above 32 on success) and hProcess.
void shellExecuteEx(shellExecuteInfo& info, bool detach) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    info.hInstApp = 8;
    return;
  }
  pid_t child = ::fork();
  if (child < 0) {
    ::close(p[0]);
    ::close(p[1]);
    info.hInstApp = 8;
    return;
  }
  if (child == 0) {
    ::close(p[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (detach) {
      // The started program outlives its starter, as a shell-started program does.
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    }
    becomeProgram(info, p[1]);
  }
  ::close(p[1]);
  std::string out;
  char buf[32];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (detach) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = 0;
  }
  if (!out.empty()) {
    info.hInstApp = std::atol(out.c_str());
    if (child > 0) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return;
  }
  info.hInstApp = 42;
  info.hProcess = child;
}

constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// WaitForSingleObject with no time-out on a started process.
std::pair<uint32_t, int> waitForSingleObject(pid_t pid) {
  for (;;) {
    if (::waitpid(pid, nullptr, 0) == pid) return {kWaitObject0, 0};
    if (errno != EINTR) return {kWaitFailed, errno};
  }
}

}  // namespace

const base::Error ErrFileNotFound = shellError("the specified file was not found");
const base::Error ErrPathNotFound = shellError("the specified path was not found");
const base::Error ErrAccessDenied = shellError("the operating system denied access to the specified file");
const base::Error ErrOutOfMemory = shellError("there was not enough memory to complete the operation");
const base::Error ErrBadFormat = shellError("the .exe file is invalid (non-Win32 .exe or error in .exe image)");
const base::Error ErrSharingViolation = shellError("a sharing violation occurred");
const base::Error ErrAssocIncomplete = shellError("the file name association is incomplete or invalid");
const base::Error ErrDDETimeout =
    shellError("the DDE transaction could not be completed because the request timed out");
const base::Error ErrDDEFail = shellError("the DDE transaction failed");
const base::Error ErrDDEBusy = shellError(
    "the DDE transaction could not be completed because other DDE transactions were being processed");
const base::Error ErrNoAssociation = shellError(
    "there is no application associated with the given file name extension. This error will also be returned if "
    "you attempt to print a file that is not printable");
const base::Error ErrDLLNotFound = shellError("the specified DLL was not found");

base::Error ErrorOfInstance(long instance) {
  if (instance <= 0 || instance > 32) return {};
  switch (instance) {
    case 2: return ErrFileNotFound;
    case 3: return ErrPathNotFound;
    case 5: return ErrAccessDenied;
    case 8: return ErrOutOfMemory;
    case 11: return ErrBadFormat;
    case 26: return ErrSharingViolation;
    case 27: return ErrAssocIncomplete;
    case 28: return ErrDDETimeout;
    case 29: return ErrDDEFail;
    case 30: return ErrDDEBusy;
    case 31: return ErrNoAssociation;
    case 32: return ErrDLLNotFound;
    default: return errs().Errorf("an unknown error occurred with error code %v", instance);
  }
}

base::Error Shell::Execute(const std::string& path, bool wait, const std::vector<std::string>& args) const {
  std::string joined = base::Join(args, " ");
  std::string file = paths::Base(path);
  log().Infof("Executing %s %s", file, joined);
  shellExecuteInfo info;
  info.lpVerb = platformText(Verb);
  info.lpFile = platformText(path);
  info.lpParameters = platformText(joined);
  info.lpDirectory = platformText(Dir);
  info.nShow = Show;
  shellExecuteEx(info, !wait);
  bool started = info.hInstApp > 32;
  if (started && wait) {
    log().Infof("%s: waiting for process to finish", file);
    auto [result, e] = waitForSingleObject(info.hProcess);
    if (result == kWaitFailed) {
      base::Error sysErr = base::Errno(e);
      log().Errorf("%s: process wait failed: %v", file, sysErr);
      return base::Wrap(sysErr, "WaitForSingleObject");
    }
    if (result != kWaitObject0) return errs().Errorf("unexpected result while waiting for process to finish: %v", result);
    log().Infof("%s: process finished", file);
  }
  return ErrorOfInstance(info.hInstApp);
}

}  // namespace norvak::windows::shell
