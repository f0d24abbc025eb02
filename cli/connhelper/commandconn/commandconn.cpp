#include "cli/connhelper/commandconn/commandconn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::cli::connhelper::commandconn {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("commandconn");
  return l;
}

constexpr size_t kStderrKeep = 4096;

}  // namespace

base::Result<std::unique_ptr<commandConn>> New(const base::Context&, const std::string& cmd,
                                               const std::vector<std::string>& args) {
  std::unique_ptr<commandConn> c(new commandConn());
  c->args_ = {cmd};
  c->args_.insert(c->args_.end(), args.begin(), args.end());
  // The child is not tied to the caller's context: cancelling a dial must not kill a connection
  // that other requests may already use.
  c->cmd_ = std::make_unique<base::Command>(cmd, args);
  log().Debugf("commandconn: starting %s with %v", cmd, args);

  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return base::Errno(errno);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(sp[0]);
    ::close(sp[1]);
    return base::Errno(e);
  }
  c->fd_ = sp[0];
  c->cmd_->Stdin = base::Stdio::Fd(sp[1]);
  c->cmd_->Stdout = base::Stdio::Fd(sp[1]);
  c->cmd_->Stderr = base::Stdio::Fd(errPipe[1]);
  base::Error startErr = c->cmd_->Start();
  ::close(sp[1]);
  ::close(errPipe[1]);
  const int errRead = errPipe[0];
  if (startErr) {
    ::close(errRead);
    c->cmdExited_ = true;  // nothing to wait for
    return startErr;
  }
  commandConn* raw = c.get();
  c->stderrCopier_ = base::Task("commandconn stderr", [raw, errRead] {
    const std::string prefix = base::Sprintf("commandconn (%s):", raw->args_[0]);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(errRead, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view chunk(buf, static_cast<size_t>(n));
      log().Debugf("%s%s", prefix, chunk);
      std::lock_guard lock(raw->stderrMu_);
      if (raw->stderr_.size() > kStderrKeep) raw->stderr_.clear();
      raw->stderr_.append(chunk);
    }
    ::close(errRead);
    std::lock_guard lock(raw->stderrMu_);
    raw->stderrDone_ = true;
    raw->stderrCv_.notify_all();
  });
  return c;
}

commandConn::~commandConn() {
  kill();
  if (fd_ >= 0) ::close(fd_);
  waiter_.Join();
  stderrCopier_.Join();
}

std::string commandConn::argv() const { return base::Sprintf("%v", args_); }

std::string commandConn::Stderr() const {
  std::lock_guard lock(stderrMu_);
  return stderr_;
}

void commandConn::startWaiter() {
  std::call_once(waiterStarted_, [this] {
    waiter_ = base::Task("commandconn wait", [this] {
      base::Error err = cmd_->Wait();
      std::lock_guard lock(waitMu_);
      cmdWaitErr_ = err;
      cmdExited_ = true;
      waitCv_.notify_all();
    });
  });
}

bool commandConn::waitExit(base::Duration limit) {
  startWaiter();
  std::unique_lock lock(waitMu_);
  return waitCv_.wait_for(lock, limit, [this] { return cmdExited_.load(); });
}

base::Error commandConn::onEOF(base::Error err) {
  if (closing_ || !base::Is(err, base::ErrEOF)) return err;
  std::lock_guard lock(cmdMutex_);
  if (!cmdExited_ && !waitExit(exitWait)) {
    return base::Errorf("command %v did not exit after %v: stderr=%q", args_, exitWait, Stderr());
  }
  base::Error waitErr;
  {
    std::lock_guard w(waitMu_);
    waitErr = cmdWaitErr_;
  }
  if (!waitErr) return err;
  {
    // What the child printed before it ended may still be in its pipe; a grandchild holding the
    // pipe open must not hold up the report for long.
    std::unique_lock lock(stderrMu_);
    stderrCv_.wait_for(lock, std::chrono::seconds(2), [this] { return stderrDone_; });
  }
  return base::Errorf(
      "command %v has exited with %v, make sure the URL is valid, and Norvak 18.09 or later is installed on the "
      "remote host: stderr=%s",
      args_, waitErr, Stderr());
}

base::Result<size_t> commandConn::Read(void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return onEOF(base::ErrEOF);
    if (errno == EINTR) continue;
    return onEOF(base::Errno(errno));
  }
}

base::Result<size_t> commandConn::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A child that has gone reads as the end of input on its side.
      return onEOF(errno == EPIPE ? base::ErrEOF : base::Errno(errno));
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

void commandConn::kill() {
  if (cmdExited_) return;
  std::lock_guard lock(cmdMutex_);
  if (cmd_ && cmd_->Pid() > 0) ::kill(cmd_->Pid(), SIGKILL);  // a failure means it is gone already
  startWaiter();
  std::unique_lock w(waitMu_);
  waitCv_.wait(w, [this] { return cmdExited_.load(); });
}

base::Error commandConn::CloseRead() {
  if (!stdoutClosed_.exchange(true)) {
    if (::shutdown(fd_, SHUT_RD) != 0 && errno != ENOTCONN) return base::Errno(errno);
  }
  if (stdinClosed_) kill();
  return {};
}

base::Error commandConn::CloseWrite() {
  if (!stdinClosed_.exchange(true)) {
    if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN) return base::Errno(errno);
  }
  if (stdoutClosed_) kill();
  return {};
}

base::Error commandConn::Close() {
  closing_ = true;
  struct clear {
    std::atomic<bool>& flag;
    ~clear() { flag = false; }
  } done{closing_};
  if (auto err = CloseRead()) {
    log().Warnf("commandConn.Close: CloseRead: %v", err);
    return err;
  }
  if (auto err = CloseWrite()) {
    log().Warnf("commandConn.Close: CloseWrite: %v", err);
    return err;
  }
  return {};
}

base::Error commandConn::SetDeadline(base::Time t) {
  log().Debugf("unimplemented call: SetDeadline(%v)", t);
  return {};
}
base::Error commandConn::SetReadDeadline(base::Time t) {
  log().Debugf("unimplemented call: SetReadDeadline(%v)", t);
  return {};
}
base::Error commandConn::SetWriteDeadline(base::Time t) {
  log().Debugf("unimplemented call: SetWriteDeadline(%v)", t);
  return {};
}

}  // namespace norvak::cli::connhelper::commandconn
