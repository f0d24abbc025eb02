#include "common/pkg/windows/wsl/wslexec/wslexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/loop.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"

extern char** environ;

namespace norvak::windows::wsl::wslexec {
namespace {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wslexec", {});
  return h;
}

const logger::ComponentLogger& wslLog() {
  static const logger::ComponentLogger l = logger::Component("wslexec");
  return l;
}

}  // namespace

std::string DecodeUTF16LE(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  size_t units = in.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    return static_cast<unsigned char>(in[2 * i]) | static_cast<uint32_t>(static_cast<unsigned char>(in[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < units; i++) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u < 0xE000) {
      base::AppendRune(out, 0xFFFD);
    } else {
      base::AppendRune(out, u);
    }
  }
  return out;
}

base::Partial<size_t> WSLWriter::Write(std::string_view p) {
  // UTF-8 text has no zero byte after a printable first one; UTF-16LE ASCII has one in
  // every second place.
  if (p.size() <= 2 || (p[0] != 0 && static_cast<unsigned char>(p[1]) >= 0x20)) return stream->Write(p);
  // Decoded whole: a surrogate pair never straddles two pieces of one chunk.
  auto [n, err] = stream->Write(DecodeUTF16LE(p));
  if (err) return {0, err};
  return {p.size(), {}};
}

std::shared_ptr<WSLWriter> NewWriter(std::shared_ptr<logger::Writer> stream) {
  return std::make_shared<WSLWriter>(std::move(stream));
}

// One output stream copied from the program into a WSLWriter. The pipe waits on the event loop,
// so a quiet program's output holds no thread; each burst is read and written on a worker.
struct wslCommand::Copy {
  int fd = -1;
  std::shared_ptr<logger::Writer> to;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;
  base::LoopRegistration watch;

  ~Copy() {
    Abort();
    if (fd >= 0) close(fd);
  }
  void Start() {
    // Held until the watch is stored: a first call that comes at once must find it to arm again.
    std::lock_guard lock(mu);
    watch = base::EventLoop::Process().WatchFdOnce("wsl output copy", fd, base::kLoopReadable,
                                                   [this](uint32_t) { Ready(); });
  }
  // Stops the copy where it is; it is over once this returns.
  void Abort() {
    base::LoopRegistration w;
    {
      std::lock_guard lock(mu);
      w = std::move(watch);
      done = true;
    }
    w.Reset();  // waits for a call in progress, which then finds no watch to arm
    cv.notify_all();
  }
  // The pipe has bytes or has ended: reading does not wait.
  void Ready() {
    char buf[32 * 1024];
    ssize_t n;
    do {
      n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    base::Error write_err;
    if (n > 0) write_err = to->Write(std::string_view(buf, static_cast<size_t>(n))).second;
    std::lock_guard lock(mu);
    if (write_err) err = write_err;
    if (n > 0 && !write_err && !done && watch.Rearm()) return;
    done = true;
    cv.notify_all();
  }
};

struct watchState {
  std::mutex mu;
  int pidfd = -1;
  bool cancelled = false;
  base::Error cancel_err;
  // Kills a program the cancel action left running once the wait delay has passed; last, so
  // that it goes first, while what its callback uses still lives.
  base::LoopRegistration kill;
};

wslCommand::wslCommand(const base::Context& ctx, std::string program, std::vector<std::string> args)
    : Cmd(std::move(program), std::move(args)), ctx_(ctx), wait_delay_(std::chrono::seconds(5)) {}

wslCommand::~wslCommand() {
  {
    std::unique_lock lock(exit_mu_);
    auto pending = std::move(exit_);
    lock.unlock();
    pending.Reset();
  }
  if (stop_watch_) stop_watch_();
  copies_.clear();
  if (!watch_) return;
  base::LoopRegistration kill;
  {
    // Under the lock: a kill timer still armed must not signal the number once it is reused.
    std::lock_guard lock(watch_->mu);
    if (watch_->pidfd >= 0) close(watch_->pidfd);
    watch_->pidfd = -1;
    kill = std::move(watch_->kill);
  }
  kill.Reset();
}

std::string wslCommand::String() const {
  std::string s = Cmd.Path;
  for (size_t i = 1; i < Cmd.Args.size(); ++i) s.append(" ").append(Cmd.Args[i]);
  return s;
}

WSLCommand& wslCommand::WithCommandCancelFunc(std::function<base::Error()> cancel) {
  cancel_ = std::move(cancel);
  return *this;
}
WSLCommand& wslCommand::WithDir(std::string dir) {
  Cmd.Dir = std::move(dir);
  return *this;
}
WSLCommand& wslCommand::WithStderr(std::shared_ptr<logger::Writer> w) {
  stderr_target_ = w;
  stderr_ = NewWriter(std::move(w));
  return *this;
}
WSLCommand& wslCommand::WithStdin(int fd) {
  Cmd.Stdin = base::Stdio::Fd(fd);
  return *this;
}
WSLCommand& wslCommand::WithStdout(std::shared_ptr<logger::Writer> w) {
  stdout_target_ = w;
  stdout_ = NewWriter(std::move(w));
  return *this;
}
WSLCommand& wslCommand::WithWaitDelay(base::Duration d) {
  wait_delay_ = d;
  return *this;
}

base::Error wslCommand::Start() {
  if (ctx_.IsDone()) return ctx_.Err();
  Cmd.WaitDelay = wait_delay_;
  std::vector<std::pair<std::shared_ptr<Copy>, int>> pending;  // copy, write end
  // One writer given both streams gets them through one pipe, as the program wrote them, and
  // from one copying task: two would feed it at once.
  const bool shared = stdout_ && stdout_target_ == stderr_target_;
  for (auto* target : {&stdout_, &stderr_}) {
    if (!*target || (shared && target == &stderr_)) continue;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::Errno(errno);
    auto c = std::make_shared<Copy>();
    c->fd = p[0];
    c->to = *target;
    (target == &stdout_ ? Cmd.Stdout : Cmd.Stderr) = base::Stdio::Fd(p[1]);
    if (shared) Cmd.Stderr = base::Stdio::Fd(p[1]);
    pending.emplace_back(c, p[1]);
  }
  base::Error err = Cmd.Start();
  for (auto& [c, wfd] : pending) close(wfd);
  if (err) return err;
  for (auto& [c, wfd] : pending) {
    c->Start();
    copies_.push_back(c);
  }
  return StartWatching();
}

base::Error wslCommand::StartWatching() {
  watch_ = std::make_shared<watchState>();
  watch_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, Cmd.Pid(), 0));
  if (watch_->pidfd < 0) return base::Errno(errno);
  stop_watch_ = base::AfterFunc(ctx_, [w = watch_, cancel = cancel_, delay = wait_delay_] {
    {
      std::lock_guard lock(w->mu);
      if (w->pidfd < 0) return;
      w->cancelled = true;
      if (cancel) {
        w->cancel_err = cancel();
      } else if (syscall(SYS_pidfd_send_signal, w->pidfd, SIGKILL, nullptr, 0) != 0) {
        w->cancel_err = base::Errno(errno);
      }
    }
    if (delay <= base::Duration::zero()) return;
    // Armed outside the lock, which its callback takes; w owns it, so it may use w.
    auto kill = base::EventLoop::Process().After(
        "wsl command kill", delay,
        [s = w.get()] {
          std::lock_guard lock(s->mu);
          if (s->pidfd >= 0) syscall(SYS_pidfd_send_signal, s->pidfd, SIGKILL, nullptr, 0);
        },
        base::RunOn::kLoop);
    std::unique_lock lock(w->mu);
    if (w->pidfd < 0) return;  // finished meanwhile: the registration goes after the lock
    w->kill = std::move(kill);
  });
  return {};
}

void wslCommand::WaitAsync(std::function<void(base::Error)> done) {
  if (!watch_) return done(base::Error::New("exec: not started"));
  done_ = std::move(done);
  // Held until the wait is stored: an exit that comes at once must find it to let it go.
  std::lock_guard lock(exit_mu_);
  exit_ = Cmd.WaitAsync("wsl command exit", [this](base::Error err) {
    {
      std::unique_lock lock(exit_mu_);
      auto self = std::move(exit_);
      lock.unlock();
      self.Reset();  // this very wait: it just lets go
    }
    // The copies may take the wait delay to end, and are served by other workers meanwhile.
    base::LongWork waiting;
    if (stop_watch_) stop_watch_();
    err = Finish(err);
    // It may own this command: nothing here is used once it has run.
    auto fn = std::move(done_);
    fn(std::move(err));
  });
}

base::Error wslCommand::Wait() {
  if (!watch_) return base::Error::New("exec: not started");
  // A program the cancel action did not stop is killed once the wait delay has passed.
  for (;;) {
    if (ctx_.IsDone()) {
      pollfd p{watch_->pidfd, POLLIN, 0};
      int timeout = wait_delay_ > base::Duration::zero()
                        ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait_delay_).count())
                        : -1;
      int n;
      while ((n = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
      }
      if (n == 0) syscall(SYS_pidfd_send_signal, watch_->pidfd, SIGKILL, nullptr, 0);
      break;
    }
    pollfd fds[2] = {{watch_->pidfd, POLLIN, 0}, {ctx_.DoneFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[0].revents) break;
  }
  base::Error err = Cmd.Wait();
  if (stop_watch_) stop_watch_();
  return Finish(err);
}

base::Error wslCommand::Finish(base::Error err) {
  // The output copies get the wait delay to finish once the program has ended.
  auto deadline = std::chrono::steady_clock::now() + wait_delay_;
  base::Error copy_err;
  for (auto& c : copies_) {
    std::unique_lock lock(c->mu);
    bool finished = wait_delay_ > base::Duration::zero() ? c->cv.wait_until(lock, deadline, [&] { return c->done; })
                                                         : (c->cv.wait(lock, [&] { return c->done; }), true);
    if (!finished) {
      lock.unlock();
      c->Abort();
      if (!copy_err) copy_err = base::ErrWaitDelay;
    } else if (c->err && !copy_err) {
      copy_err = c->err;
    }
  }
  copies_.clear();
  base::LoopRegistration kill;
  {
    std::lock_guard lock(watch_->mu);
    close(watch_->pidfd);
    watch_->pidfd = -1;
    kill = std::move(watch_->kill);
  }
  kill.Reset();
  if (err) return err;
  if (watch_->cancelled && !watch_->cancel_err) return ctx_.Err();
  return copy_err;
}

base::Error wslCommand::Run() {
  if (auto err = Start()) return err;
  return Wait();
}

base::Partial<std::string> wslCommand::Output() {
  std::string out;
  Cmd.Stdout = base::Stdio::Capture(&out);
  if (auto err = Start()) return {"", err};
  auto err = Wait();
  return {out, err};
}

base::Partial<std::string> wslCommand::CombinedOutput() {
  std::string out;
  Cmd.Stdout = base::Stdio::Capture(&out);
  Cmd.Stderr = base::Stdio::Capture(&out);
  if (auto err = Start()) return {"", err};
  auto err = Wait();
  return {out, err};
}

std::unique_ptr<wslCommand> NewWSLCommand(const base::Context& ctx, std::vector<std::string> args) {
  std::string program;
  if (auto path = paths::WSL(); path.ok()) {
    program = *path;
  } else {
    wslLog().Warn("could not get full wsl.exe path, will attempt to use wsl.exe from the PATH");
    program = "wsl.exe";
  }
  auto cmd = std::make_unique<wslCommand>(ctx, program, std::move(args));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Last, so that it wins over an inherited WSL_UTF8.
  env.emplace_back("WSL_UTF8=1");
  cmd->Cmd.Env = std::move(env);
  return cmd;
}

std::unique_ptr<WSLCommand> wslExec::CommandContext(const base::Context& ctx, std::vector<std::string> args) {
  return NewWSLCommand(ctx, std::move(args));
}

std::shared_ptr<WSLExec> NewWSLExec() { return std::make_shared<wslExec>(); }

bool FlagSupported(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.size() > 64 * 1024) return true;  // the scan ends at an overlong line
    if (line.find("--help") != std::string_view::npos) return false;
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return true;
}

base::Error NewWSLCommandError(const base::Context&, const WSLCommand& cmd, std::string_view output,
                               const base::Error& err) {
  std::string path = cmd.GetPath();
  std::string line = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  for (auto& a : cmd.GetArgs()) line += " " + a;
  line = obfuscate::ObfuscateString(line);
  std::string cause = err.Message();
  if (base::Contains(cause, "context canceled") || base::Contains(cause, "context deadline exceeded")) {
    return errs().Wrapf(err, "running WSL command %v", line);
  }
  base::Error out = errs().Wrapf(err, "running WSL command %v: %v", line, obfuscate::ObfuscateString(output));
  if (auto* exit = base::As<base::ExitError>(err)) {
    out = errs().Wrapf(out, "exit code: %d", exit->exit_code);
  }
  return out;
}

}  // namespace norvak::windows::wsl::wslexec
