#include "common/cmd/corehost/internal/monitor/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/procsignal/procsignal.h"
#include "common/pkg/logger/logfile.h"
#include "common/pkg/logger/timestamp_writer.h"

namespace norvak::corehost::monitor {
namespace {

// How long output still unread after the backend's exit is waited for: a descendant of the
// backend may hold the pipe open for ever.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// The engines' orderly stop is bounded by two minutes; the backend gets a little more.
constexpr auto kBackendStopTimeout = std::chrono::seconds(150);

base::Error writeAll(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno);
    p.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void logLine(logger::Writer& log, const std::string& line) { log.Write(line).IgnoreError(); }

// Copies the pipe to the console and then to the log, chunk by chunk, until the end of the
// stream or until `closed` ends.
// A console or log that fails (a full disk) loses what it cannot take, but the pipe is read
// on: a backend whose stream nobody reads blocks at its next line, and with it every thread of
// it that logs. The first such failure is told once in the monitor's log (if it takes it); the
// outcome stays the backend's.
base::Error copy(int pipe, int console, logger::Writer& log, const base::Context& closed) {
  char buf[32 * 1024];
  pollfd fds[2] = {{pipe, POLLIN, 0}, {closed.DoneFd(), POLLIN, 0}};
  base::Error failed;
  for (;;) {
    ssize_t n = ::read(pipe, buf, sizeof buf);
    if (n == 0) return {};
    if (n > 0) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      // Each takes what it can: a console that fails still leaves the lines in the log.
      base::Error err = writeAll(console, chunk);
      auto [_, logged] = log.Write(chunk);
      if (!err) err = logged;
      if (err && !failed) {
        failed = err;
        logLine(log, base::Sprintf("copying the backend's output: %v\n", err));
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Errno(errno);
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno);
    if (fds[1].revents != 0 && fds[0].revents == 0) return {};
  }
}

struct pipePair {
  int r = -1, w = -1;
  ~pipePair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

base::Error makePipe(pipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errno(errno);
  p.r = fds[0];
  p.w = fds[1];
  // The copier polls; the read end never blocks.
  if (::fcntl(p.r, F_SETFL, O_NONBLOCK) != 0) return base::Errno(errno);
  return {};
}

// The first error of the three tasks, as a task group keeps it.
class firstError {
 public:
  void set(base::Error err) {
    std::lock_guard lock(m_);
    if (!err_ && err) err_ = std::move(err);
  }
  base::Error get() {
    std::lock_guard lock(m_);
    return err_;
  }

 private:
  std::mutex m_;
  base::Error err_;
};

// The monitor goes on without its log: a line the log file cannot take is lost, not fatal.

}  // namespace

base::Result<std::shared_ptr<logger::Writer>> openMonitorLog(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("failed to create log directory: %w", base::PathErrno("mkdir", dir, ec.value()));
  ::chmod(dir.c_str(), 0755);
  auto file = logger::Open(dir, "monitor");
  if (!file.ok()) return base::Errorf("failed to open log file: %w", file.error());
  return logger::TimestampWriter(*file);
}

base::Error runMonitor(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  auto opened = openMonitorLog(options.logDir);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<logger::Writer> log = *opened;
  procsignal::Watch signals(base::Context::Background(), "signals");

  std::vector<std::string> child_args{"run"};
  child_args.insert(child_args.end(), args.begin(), args.end());
  base::Command cmd(signals.context(), program, child_args);
  cmd.Path = program;  // the absolute path, never looked up
  // A stop of the monitor stops the backend in order; only a backend that does not end in
  // time is killed.
  cmd.CancelSignal = SIGTERM;
  cmd.WaitDelay = kBackendStopTimeout;

  pipePair out, err;
  if (base::Error e = makePipe(out)) {
    logLine(*log, base::Sprintf("failed to create stdout pipe: %v\n", e));
    return e;
  }
  if (base::Error e = makePipe(err)) {
    logLine(*log, base::Sprintf("failed to create stderr pipe: %v\n", e));
    return e;
  }
  cmd.Stdout = base::Stdio::Fd(out.w);
  cmd.Stderr = base::Stdio::Fd(err.w);

  std::vector<std::string> whole{program};
  whole.insert(whole.end(), child_args.begin(), child_args.end());
  logLine(*log, base::Sprintf("starting %s\n", base::Join(whole, " ")));
  if (base::Error e = cmd.Start()) {
    logLine(*log, base::Sprintf("failed to start backend: %v\n", e));
    return e;
  }
  // Only the backend holds the write ends now: its exit ends the streams.
  ::close(out.w);
  ::close(err.w);
  out.w = err.w = -1;

  firstError first;
  auto [closed, close_pipes] = base::WithCancel(base::Context::Background());
  auto [copied, copiers_done] = base::WithCancel(base::Context::Background());
  std::atomic<int> copiers{2};
  auto copier = [&, closed = closed, copiers_done = copiers_done](int pipe, int console) {
    first.set(copy(pipe, console, *log, closed));
    if (--copiers == 0) copiers_done();
  };
  base::Task stdout_copier("monitor stdout", [&] { copier(out.r, options.stdoutFd); });
  base::Task stderr_copier("monitor stderr", [&] { copier(err.r, options.stderrFd); });
  base::Task waiter("monitor wait", [&, copied = copied, close_pipes = close_pipes] {
    base::Error exited = cmd.Wait();
    if (!copied.WaitFor(kDrainAfterExit)) close_pipes();
    first.set(exited);
  });
  waiter.Join();
  stdout_copier.Join();
  stderr_copier.Join();

  base::Error result;
  if (signals.received() != 0) {
    logLine(*log, "backend shutdown after signal\n");
  } else if (base::Error failed = first.get()) {
    logLine(*log, base::Sprintf("backend failed: %v\n", failed));
    result = failed;
  } else {
    logLine(*log, "backend exited cleanly\n");
  }
  return result;
}

int ExitCode(const base::Error& err) {
  if (!err) return 0;
  if (auto* exit = base::As<base::ExitError>(err)) {
    if (exit->exit_code > 0) return exit->exit_code;
    if (exit->signal > 0) return 128 + exit->signal;
  }
  return 1;
}

}  // namespace norvak::corehost::monitor
