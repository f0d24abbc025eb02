#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"

extern char** environ;

namespace norvak::base {


namespace {

// Go's *exec.Error: exec: "name": cause.
struct ExecError : ErrorImpl {
  std::string name;
  Error err;
  ExecError(std::string n, Error e) : name(std::move(n)), err(std::move(e)) {}
  std::string Message() const override { return "exec: " + Quote(name) + ": " + err.Message(); }
  Error Unwrap() const override { return err; }
};

Error IsExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return PathErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return Errno(EACCES);
  return {};
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = IsExecutable(file)) return Error(std::make_shared<ExecError>(file, err));
    return file;
  }
  const char* path = getenv("PATH");
  // A name without an extension that no folder holds is searched again with ".exe", as the
  // Windows search adds the executable extensions: the installation's programs carry theirs.
  const bool bare = file.find('.') == std::string::npos;
  for (const std::string& candidateName : bare ? std::vector<std::string>{file, file + ".exe"} : std::vector<std::string>{file}) {
    std::string_view dirs = path ? path : "";
    while (true) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      std::string candidate = Concat({dir.empty() ? "." : dir, "/", candidateName});
      if (!IsExecutable(candidate)) {
        if (candidate[0] != '/') {
          return Error(std::make_shared<ExecError>(
              file, Error::New("cannot run executable found relative to current directory")));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Error(std::make_shared<ExecError>(file, ErrNotFound));
}

std::string ExitError::Message() const {
  if (signal == 0) return "exit status " + std::to_string(exit_code);
  std::string name = strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name + (core_dumped ? " (core dumped)" : "");
}

// ---- PipeFile ----

Result<size_t> PipeFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return ErrFileClosed;
  while (true) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return PathErrno("read", "|0", errno);
  }
}

Result<std::string> PipeFile::ReadAll() {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Error PipeFile::Write(std::string_view data) {
  if (fd_ < 0) return ErrFileClosed;
  // A gone reader must fail this write, not kill the process: hold SIGPIPE back on this
  // thread and drop the one the write raised.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  Error err;
  while (!data.empty()) {
    ssize_t w = write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int code = errno;
      if (code == EPIPE) {
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      err = PathErrno("write", "|1", code);
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

Error PipeFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) return Errno(errno);
  return {};
}

// ---- Command ----

struct Command::Shared {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool exited = false;  // seen by waitid; the pid stays valid until reaped
  bool reaped = false;
  Error cancel_err;     // ctx.Err() once the cancel signal went out
  int abort_fd = -1;    // readable: output readers give up
  int readers_left = 0;
  std::list<Task> readers;
  std::vector<std::shared_ptr<PipeFile>> parent_pipes;  // closed by Wait
  std::vector<int> child_fds;                            // the child's ends, closed after Start

  ~Shared() {
    CloseFd(abort_fd);
    for (int& fd : child_fds) CloseFd(fd);
  }
};

Command::Command(std::string name, std::vector<std::string> args) : Command(Context(), std::move(name), std::move(args)) {}

Command::Command(const Context& ctx, std::string name, std::vector<std::string> args)
    : Path(name), ctx_(ctx), shared_(std::make_shared<Shared>()) {
  Args.reserve(args.size() + 1);
  Args.push_back(name);
  for (auto& a : args) Args.push_back(std::move(a));
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (found.ok()) {
      Path = *found;
    } else {
      lookup_err_ = found.error();
    }
  }
}

Command::~Command() {
  if (started_ && !waited_) {
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->reaped) kill(pid_, SIGKILL);
    }
    [[maybe_unused]] Error err = Wait();
  }
}

Result<std::shared_ptr<PipeFile>> Command::MakePipe(Stdio& slot, bool child_reads) {
  if (started_) return Error::New("exec: pipe requested after process started");
  if (slot.kind_ != Stdio::Kind::kUnset) return Error::New("exec: stream already set");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errno(errno);
  int child = child_reads ? fds[0] : fds[1];
  int parent = child_reads ? fds[1] : fds[0];
  slot = Stdio(Stdio::Kind::kPipe);
  slot.fd_ = child;
  shared_->child_fds.push_back(child);
  auto file = std::make_shared<PipeFile>(parent);
  shared_->parent_pipes.push_back(file);
  return file;
}

Result<std::shared_ptr<PipeFile>> Command::StdinPipe() { return MakePipe(Stdin, true); }
Result<std::shared_ptr<PipeFile>> Command::StdoutPipe() { return MakePipe(Stdout, false); }
Result<std::shared_ptr<PipeFile>> Command::StderrPipe() { return MakePipe(Stderr, false); }

namespace {

// Copies a pipe into *out until end of stream or until abort_fd becomes readable.
void CopyOutput(int fd, std::string* out, int abort_fd) {
  char buf[16384];
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {abort_fd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

}  // namespace

namespace {

// What the child needs between vfork and exec, prepared by the parent.
struct ChildExec {
  const int* sources;  // the descriptor that becomes child descriptor i
  int targets;
  char* pid_text;  // where the child writes its own pid, or null
  const char* dir;
  const char* path;
  char* const* argv;
  char* const* envp;
  int err_fd;  // receives errno when the exec fails
  int death_signal;  // sent to the child when its parent ends, or 0
  pid_t parent;
};

// The child: only async-signal-safe calls from here to exec, and no writes to memory the
// parent reads, as it borrows the parent's memory until then.
[[noreturn]] void RunChild(const ChildExec& c) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  // The parent may have ended between vfork and here; it would then never send the signal.
  if (c.death_signal && (prctl(PR_SET_PDEATHSIG, c.death_signal) != 0 || getppid() != c.parent)) _exit(127);
  if (c.pid_text) {
    char digits[20];
    int n = 0;
    for (long v = static_cast<long>(getpid()); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    for (int i = 0; i < n; ++i) c.pid_text[i] = digits[n - 1 - i];
    c.pid_text[n] = '\0';
  }
  for (int i = 0; i < c.targets; ++i) {
    if (dup2(c.sources[i], i) < 0) goto fail;
  }
  // Whatever else is open stays behind at exec.
  syscall(SYS_close_range, static_cast<unsigned>(c.targets), ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
  if (c.dir && chdir(c.dir) != 0) goto fail;
  {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  execve(c.path, c.argv, c.envp);
fail:
  int code = errno;
  [[maybe_unused]] ssize_t w = write(c.err_fd, &code, sizeof code);
  _exit(127);
}

}  // namespace

Error Command::Start() {
  if (lookup_err_) return lookup_err_;
  if (started_) return Error::New("exec: already started");
  if (ctx_.IsDone()) return ctx_.Err();
  if (!Dir.empty()) {
    struct stat st {};
    if (stat(Dir.c_str(), &st) != 0) return PathErrno("chdir", Dir, errno);
  }
  Shared& sh = *shared_;
  struct Capture {
    std::string* out;
    int read_fd;
    int write_fd;
  };
  std::vector<Capture> captures;
  // Descriptors the parent opened for the child only; closed once the child has them.
  std::vector<int> temp_fds;
  auto cleanup = [&] {
    for (int& fd : temp_fds) CloseFd(fd);
    for (int& fd : sh.child_fds) CloseFd(fd);
    sh.child_fds.clear();
  };
  auto fail = [&](Error err) {
    cleanup();
    for (auto& c : captures) close(c.read_fd);
    return err;
  };
  std::vector<int> sources;  // source fd for child fd i
  Stdio* streams[3] = {&Stdin, &Stdout, &Stderr};
  for (int i = 0; i < 3; ++i) {
    Stdio& s = *streams[i];
    switch (s.kind_) {
      case Stdio::Kind::kUnset:
      case Stdio::Kind::kNull: {
        int fd = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return fail(PathErrno("open", "/dev/null", errno));
        temp_fds.push_back(fd);
        sources.push_back(fd);
        break;
      }
      case Stdio::Kind::kInherit:
        sources.push_back(i);
        break;
      case Stdio::Kind::kFd:
      case Stdio::Kind::kPipe:
        sources.push_back(s.fd_);
        break;
      case Stdio::Kind::kCapture: {
        if (i == 0) return fail(Error::New("exec: Stdin cannot be a capture buffer"));
        auto same = std::find_if(captures.begin(), captures.end(), [&](const Capture& c) { return c.out == s.out_; });
        if (same != captures.end()) {
          sources.push_back(same->write_fd);
          break;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(Errno(errno));
        temp_fds.push_back(fds[1]);
        captures.push_back(Capture{s.out_, fds[0], fds[1]});
        sources.push_back(fds[1]);
        break;
      }
    }
  }
  for (int fd : ExtraFiles) sources.push_back(fd);
  const int targets = static_cast<int>(sources.size());
  // Move every source above the targets, so that no dup2 in the child clobbers a source.
  std::vector<int> high;
  for (int fd : sources) {
    int h = fcntl(fd, F_DUPFD_CLOEXEC, targets);
    if (h < 0) {
      Error err = Error::New("exec: bad file descriptor " + std::to_string(fd) + ": " + Errno(errno).Message());
      for (int& x : high) CloseFd(x);
      return fail(err);
    }
    high.push_back(h);
  }

  std::vector<char*> argv;
  for (auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  if (Env) {
    env = *Env;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  size_t pid_slot = std::string::npos;
  if (ListenFds) {
    std::erase_if(env, [](const std::string& e) {
      return e.rfind("LISTEN_FDS=", 0) == 0 || e.rfind("LISTEN_PID=", 0) == 0 || e.rfind("LISTEN_FDNAMES=", 0) == 0;
    });
    env.push_back("LISTEN_FDS=" + std::to_string(ExtraFiles.size()));
    // The child writes its own pid here between fork and exec.
    env.push_back("LISTEN_PID=" + std::string(20, '\0'));
    pid_slot = env.size() - 1;
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* pid_text = pid_slot == std::string::npos ? nullptr : env[pid_slot].data() + strlen("LISTEN_PID=");
  const char* path = Path.c_str();
  const char* dir = Dir.empty() ? nullptr : Dir.c_str();

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    Error err = Errno(errno);
    for (int& x : high) CloseFd(x);
    return fail(err);
  }

  // The child borrows this process's memory until it execs: no page tables to copy, and no
  // copy-on-write faults here afterwards, which in a large process cost more than the exec.
  // No handler of ours may run in it meanwhile: every signal stays blocked until the child
  // has put the handlers back to their defaults (its dispositions are its own).
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const ChildExec child{high.data(), targets, pid_text, dir, path, argv.data(), envp.data(), err_pipe[1],
                        ParentDeathSignal, getpid()};
  pid_t pid = vfork();
  if (pid == 0) RunChild(child);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(err_pipe[1]);
  for (int& x : high) CloseFd(x);
  if (pid < 0) {
    close(err_pipe[0]);
    return fail(NewPathError("fork/exec", Path, Errno(fork_errno)));
  }
  cleanup();
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (auto& c : captures) close(c.read_fd);
    return NewPathError("fork/exec", Path, Errno(child_errno));
  }

  started_ = true;
  pid_ = pid;
  sh.pid = pid;
  sh.abort_fd = eventfd(0, EFD_CLOEXEC);
  sh.readers_left = static_cast<int>(captures.size());
  for (auto& c : captures) {
    sh.readers.emplace_back("exec output", [shared = shared_, c] {
      CopyOutput(c.read_fd, c.out, shared->abort_fd);
      std::lock_guard lock(shared->mu);
      --shared->readers_left;
      shared->cv.notify_all();
    });
  }
  stop_watch_ = AfterFunc(ctx_, [shared = shared_, ctx = ctx_, sig = CancelSignal, delay = WaitDelay] {
    std::unique_lock lock(shared->mu);
    if (shared->reaped) return;
    if (kill(shared->pid, sig) == 0) shared->cancel_err = ctx.Err();
    if (delay <= Duration::zero()) return;
    if (shared->cv.wait_for(lock, delay, [&] { return shared->exited; })) return;
    if (!shared->reaped) kill(shared->pid, SIGKILL);
  });
  return {};
}

Error Command::Wait() {
  if (!started_) return Error::New("exec: not started");
  if (waited_) return Error::New("exec: Wait was already called");
  waited_ = true;
  Shared& sh = *shared_;
  // Learn of the exit without reaping, so that the cancel watcher never signals a reused pid.
  siginfo_t info{};
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(sh.mu);
    sh.exited = true;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    sh.reaped = true;
    sh.cv.notify_all();
  }
  if (stop_watch_) stop_watch_();
  Error io_err;
  {
    std::unique_lock lock(sh.mu);
    auto drained = [&] { return sh.readers_left == 0; };
    if (WaitDelay > Duration::zero()) {
      // A grandchild may hold the output open; stop copying after WaitDelay.
      if (!sh.cv.wait_for(lock, WaitDelay, drained)) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(sh.abort_fd, &one, sizeof one);
        io_err = ErrWaitDelay;
      }
    } else {
      sh.cv.wait(lock, drained);
    }
  }
  sh.readers.clear();
  for (auto& p : sh.parent_pipes) p->Close().IgnoreError();  // the child is gone: nothing to flush
  sh.parent_pipes.clear();

  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    term_signal_ = WTERMSIG(status);
  }
  if (!WIFEXITED(status) || exit_code_ != 0) {
    auto e = std::make_shared<ExitError>();
    e->exit_code = exit_code_;
    e->signal = term_signal_;
    e->core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
    return Error(e);
  }
  {
    std::lock_guard lock(sh.mu);
    if (sh.cancel_err) return sh.cancel_err;
  }
  return io_err;
}

Error Command::Run() {
  NORVAK_RETURN_IF_ERROR(Start());
  return Wait();
}

Error Command::Signal(int sig) {
  if (!started_) return Error::New("exec: not started");
  // Wait reaps under this lock: while it is held and the child is not reaped, nothing else
  // can have taken its pid.
  std::lock_guard lock(shared_->mu);
  if (shared_->reaped) return ErrProcessDone;
  if (kill(pid_, sig) != 0) return Errno(errno);
  return {};
}

// ---- ChildWait ----

struct ChildWait::State {
  enum class Phase {
    kWatching,    // the child runs; nobody has claimed its exit
    kReaping,     // a worker is in Wait
    kDelivering,  // done is running
    kDone,
    kDropped,  // reset before done: the reset kills, and reaps unless a worker does
  };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kWatching;
  bool in_wait = false;  // a worker is in Wait, whatever the phase
  Command* cmd = nullptr;
  int pidfd = -1;
  std::function<void(Error)> done;
  std::thread::id deliverer;
  LoopRegistration watch;

  ~State() {
    watch.Reset();  // before the descriptor it watches goes
    CloseFd(pidfd);
  }

  // The worker's part once the exit is known (or, without a pid descriptor, to be waited for):
  // reaps, then hands the status to done unless the wait was dropped meanwhile.
  void Reap() {
    {
      std::lock_guard lock(mu);
      if (phase != Phase::kWatching) return;
      phase = Phase::kReaping;
      in_wait = true;
      // Its own registration: it never runs again, and the loop no longer knows the descriptor.
      watch.Reset();
      CloseFd(pidfd);
    }
    Error err;
    {
      LongWork waiting;  // captured output may take the wait delay to end
      err = cmd->Wait();
    }
    std::function<void(Error)> fn;
    {
      std::lock_guard lock(mu);
      in_wait = false;
      if (phase == Phase::kDropped) {
        cv.notify_all();
        return;
      }
      phase = Phase::kDelivering;
      deliverer = std::this_thread::get_id();
      fn = std::move(done);
    }
    fn(std::move(err));
    fn = nullptr;  // its captures go before a reset waiting for it returns
    {
      std::lock_guard lock(mu);
      phase = Phase::kDone;
    }
    cv.notify_all();
  }
};

ChildWait& ChildWait::operator=(ChildWait&& other) noexcept {
  if (this != &other) {
    Reset();
    st_ = std::move(other.st_);
  }
  return *this;
}

void ChildWait::Reset() {
  if (!st_) return;
  std::shared_ptr<State> st = std::move(st_);
  std::unique_lock lock(st->mu);
  switch (st->phase) {
    case State::Phase::kWatching:
    case State::Phase::kReaping: {
      st->phase = State::Phase::kDropped;
      LoopRegistration watch = std::move(st->watch);
      lock.unlock();
      // First the kill: a worker in Wait returns once the child is gone.
      st->cmd->Signal(SIGKILL).IgnoreError();  // reaped already: nothing left to kill
      watch.Reset();  // a callback not yet under way never runs
      lock.lock();
      st->cv.wait(lock, [&] { return !st->in_wait; });
      CloseFd(st->pidfd);  // unregistered: no watch can see the number reused
      const bool reaped_by_worker = st->cmd->waited_;
      std::function<void(Error)> drop = std::move(st->done);
      lock.unlock();
      if (!reaped_by_worker) st->cmd->Wait().IgnoreError();  // killed on purpose
      break;
    }
    case State::Phase::kDelivering:
      if (st->deliverer != std::this_thread::get_id()) {
        st->cv.wait(lock, [&] { return st->phase == State::Phase::kDone; });
      }
      break;
    case State::Phase::kDone:
    case State::Phase::kDropped:
      break;
  }
}

ChildWait Command::WaitAsync(const char* name, std::function<void(Error)> done) {
  auto st = std::make_shared<ChildWait::State>();
  st->cmd = this;
  st->done = std::move(done);
  std::weak_ptr<ChildWait::State> weak = st;
  auto reap = [weak] {
    if (auto s = weak.lock()) s->Reap();
  };
  // The child is not reaped before Wait, so its pid names it while the descriptor is opened.
  if (started_ && !waited_) st->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  std::lock_guard lock(st->mu);  // held until the watch is stored: the exit may come at once
  if (st->pidfd >= 0) {
    st->watch = EventLoop::Process().WatchChild(name, st->pidfd, std::move(reap));
  } else {
    // No descriptor (an old kernel, or no child to wait for): a worker waits in Wait, which
    // also tells a command never started or waited for already what it is.
    st->watch = EventLoop::Process().Post(name, std::move(reap));
  }
  return ChildWait(std::move(st));
}

Partial<std::string> Command::Output() {
  if (Stdout.kind_ != Stdio::Kind::kUnset) return {"", Error::New("exec: Stdout already set")};
  std::string out, err_out;
  Stdout = Stdio::Capture(&out);
  bool keep_stderr = Stderr.kind_ == Stdio::Kind::kUnset;
  if (keep_stderr) Stderr = Stdio::Capture(&err_out);
  Error err = Run();
  if (auto* exit = As<ExitError>(err); exit && keep_stderr) exit->stderr_output = std::move(err_out);
  return {std::move(out), err};
}

Partial<std::string> Command::CombinedOutput() {
  if (Stdout.kind_ != Stdio::Kind::kUnset) return {"", Error::New("exec: Stdout already set")};
  if (Stderr.kind_ != Stdio::Kind::kUnset) return {"", Error::New("exec: Stderr already set")};
  std::string out;
  Stdout = Stdio::Capture(&out);
  Stderr = Stdio::Capture(&out);
  Error err = Run();
  return {std::move(out), err};
}

}  // namespace norvak::base
