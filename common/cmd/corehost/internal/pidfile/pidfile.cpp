#include "common/cmd/corehost/internal/pidfile/pidfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/atomicwriter.h"

namespace norvak::corehost::pidfile {
namespace {
namespace fs = std::filesystem;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("pidfile");
  return log;
}

std::string getPidDirectory() { return paths::TasksDir(); }

base::Error ensureDirectory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Wrap(base::PathErrno("mkdir", dir, ec.value()), base::Sprintf("creating %s", dir));
  return {};
}

std::string fileOf(const PidFile& p) { return getPidDirectory() + "/" + std::to_string(p.Pid) + ".json"; }

base::Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::PathErrno("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::PathErrno("read", path, EIO);
  return ss.str();
}

base::Result<std::string> executablePathOfPid(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::Wrap(base::PathErrno("readlink", link, errno), "getting executable path of pid");
  return std::string(buf, static_cast<size_t>(n));
}

// Compared by what they are, not by their text: links and other spellings of one program match.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool hasCorrectPath(const std::string& program, pid_t pid) {
  return sameFile("/proc/" + std::to_string(pid) + "/exe", program);
}

// Still the process that was recorded: its program, and its start when the record knows it.
bool isRecordedProcess(const PidFile& p) {
  if (p.Pid <= 0 || !hasCorrectPath(p.Command, p.Pid)) return false;
  if (p.Started.empty()) return true;
  auto now = detail::processIdentity(p.Pid);
  return now.ok() && *now == p.Started;
}

base::Error removeRecord(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::PathErrno("remove", path, errno), base::Sprintf("removing pidfile %s", path));
  }
  return {};
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

PidFile New(pid_t pid, std::string command) {
  PidFile p{static_cast<int>(pid), std::move(command), {}};
  if (auto id = detail::processIdentity(pid); id.ok()) p.Started = *id;
  return p;
}

base::Error PidFile::Write() const {
  auto data = base::json::Marshal(*this);
  if (!data.ok()) return data.error();
  NORVAK_RETURN_IF_ERROR(ensureDirectory(getPidDirectory()));
  const std::string path = fileOf(*this);
  // Whole or not at all: a torn record would be warned about at every start and never cleaned.
  if (base::Error err = platform::atomicwriter::WriteFile(path, *data, 0644)) {
    return base::Errorf("writing %s: %w", path, err);
  }
  return {};
}

base::Error PidFile::Delete() const {
  NORVAK_RETURN_IF_ERROR(ensureDirectory(getPidDirectory()));
  const std::string path = fileOf(*this);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("removing %s: %w", path, base::PathErrno("remove", path, errno));
  }
  return {};
}

namespace detail {

base::Result<PidFile> parseRecord(std::string_view data) {
  PidFile p;
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(data, p));
  return p;
}

base::Result<std::string> processIdentity(pid_t pid) {
  auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return stat.error();
  // The program's name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::Errorf("reading start time of pid %d: malformed stat", pid);
  std::istringstream fields(stat->substr(close + 1));
  std::string field, start;
  // Field 22 (starttime); the text after ')' begins with field 3.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start = field;
  }
  if (start.empty()) return base::Errorf("reading start time of pid %d: malformed stat", pid);
  auto boot = readText("/proc/sys/kernel/random/boot_id");
  if (!boot.ok()) return boot.error();
  std::string id = *boot;
  id.erase(std::remove(id.begin(), id.end(), '\n'), id.end());
  return id + "/" + start;
}

base::Result<std::vector<PidFile>> getLeakedProcesses(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<PidFile>{};
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return base::Wrap(base::PathErrno("open", folder, ec.value()), base::Sprintf("reading directory %q", folder));
  std::sort(names.begin(), names.end());

  std::vector<PidFile> leaked;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // What a write that was cut short left behind, never a record.
    if (name.starts_with(".tmp-")) {
      (void)::unlink(path.c_str());
      continue;
    }
    auto data = readText(path);
    if (!data.ok()) {
      Log().Warnf("cannot read pidfile %q: %v", path, data.error());
      continue;
    }
    auto parsed = parseRecord(*data);
    if (!parsed.ok()) {
      Log().Warnf("cannot unmarshal pidfile %q: %v", path, parsed.error());
      continue;
    }
    PidFile p = std::move(*parsed);
    if (p.Command.empty()) {
      Log().Warnf("cannot unmarshal properly pidfile %q, removing it", path);
      NORVAK_RETURN_IF_ERROR(removeRecord(path));
      continue;
    }
    if (isRecordedProcess(p)) {
      Log().Infof("found leaked process %s (pid %d)", p.Command, p.Pid);
      leaked.push_back(std::move(p));
      continue;
    }
    auto exe = executablePathOfPid(p.Pid);
    const std::string effective = exe.ok() ? *exe : "(unknown: " + exe.error().Message() + ")";
    Log().Warnf(
        "pidfile %q references Pid %d but paths differ: assuming pid re-use, removing it\n   expected: %q\n  effective: "
        "%q\n",
        name, p.Pid, p.Command, effective);
    NORVAK_RETURN_IF_ERROR(removeRecord(path));
  }
  return leaked;
}

}  // namespace detail

base::Error ShutdownLeakedProcesses() {
  auto own = detail::getLeakedProcesses(getPidDirectory());
  if (!own.ok()) return own.error();
  auto engine = detail::getLeakedProcesses(paths::EngineTasksDir());
  if (!engine.ok()) return engine.error();
  std::vector<PidFile> all = std::move(*own);
  all.insert(all.end(), engine->begin(), engine->end());

  base::Error last;
  for (const PidFile& p : all) {
    // The descriptor names this very process: once it is held, a pid handed to another
    // process can no longer be hit, and the check below is of the process that gets the signal.
    int fd = pidfdOpen(p.Pid);
    if (fd < 0) {
      if (errno == ESRCH) continue;  // ended since it was found
      last = base::Wrap(base::Errno(errno), base::Sprintf("getting process %s pid %d", p.Command, p.Pid));
      continue;
    }
    if (!isRecordedProcess(p)) {
      Log().Warnf("pid %d no longer runs %s: leaving it alone", p.Pid, p.Command);
    } else if (pidfdSendSignal(fd, SIGKILL) != 0 && errno != ESRCH) {
      last = base::Wrap(base::Errno(errno), base::Sprintf("sending SIGKILL to %s pid %d", p.Command, p.Pid));
    }
    ::close(fd);
  }
  return last;
}

}  // namespace norvak::corehost::pidfile
