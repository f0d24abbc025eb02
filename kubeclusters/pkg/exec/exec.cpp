/*
 * Runs programs as child processes and carries their streams through pipes, with one copying task
 * per stream. LocalCmd::Run is the centre: it opens the pipes, starts the child, closes the ends
 * that the child uses, joins the copying tasks and then waits for the exit status. Whatever the
 * child prints is also collected in memory, so a failure can be returned as a RunError with its
 * output. The helpers below put their own writers on a Cmd before they call Run, which replaces
 * writers set earlier. SplitLines and ScanLines cut text into lines under the same length limit.
 */
#include "kubeclusters/pkg/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/process.h"
#include "base/task.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::exec {
namespace {

// Writes into a child's standard input end with EPIPE, not a signal, when the child has gone.
void ignoreSigpipe() {
  // The static initialiser runs once even when several threads call Run together. The setting
  // holds for the whole process, not just for this thread.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Owns both ends of a pipe. An end at -1 is closed or was never opened, so CloseR and CloseW can
// be called early and again by the destructor without closing a reused descriptor number.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the raw ends out of other programs started meanwhile; a stray copy of a
    // write end would hold back the end of data for its reader.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    } else {
      err = base::Errno(errno);
    }
  }
  ~Pipe() {
    CloseR();
    CloseW();
  }
  void CloseR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  int r = -1, w = -1;
  Error err;
};

// Several writers behind one, each write to all in order.
class Fanout : public Writer {
 public:
  explicit Fanout(std::vector<Writer*> ws) : ws_(std::move(ws)) {}
  Error Write(std::string_view d) override {
    for (auto* w : ws_) {
      // The first failure ends the call, so writers later in the list do not get this piece.
      if (auto err = w->Write(d)) return err;
    }
    return {};
  }

 private:
  std::vector<Writer*> ws_;
};

// One write at a time, for a buffer fed by two streams.
class Guarded : public Writer {
 public:
  Guarded(Writer& w, std::mutex& mu) : w_(w), mu_(mu) {}
  Error Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    return w_.Write(d);
  }

 private:
  Writer& w_;
  std::mutex& mu_;
};

// Copies fd to w until the end; a failing writer stops the copy but the pipe is still drained,
// so the child is never left blocked.
void copyOut(int fd, Writer& w) {
  char buf[32 * 1024];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the data; a read error other than an interruption ends the copy in the
    // same way and is not reported.
    if (n <= 0) return;
    // Once the writer has failed, later pieces are read and dropped.
    if (!failed && w.Write(std::string_view(buf, static_cast<size_t>(n)))) failed = true;
  }
}

}  // namespace

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  // At the end of the data k is 0, which is the end signal of Reader. off_ cannot pass the size,
  // so the subtraction does not wrap.
  const size_t k = std::min(n, data_.size() - off_);
  std::memcpy(buf, data_.data() + off_, k);
  off_ += k;
  return k;
}

Error FdWriter::Write(std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd_, d.data(), d.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::WithStack(base::Errno(errno));
    }
    // write may take only part of the data, for instance on a pipe that is nearly full, so the
    // loop goes on with the rest.
    d.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return errors::WithStack(base::Errno(errno));
  }
}

LocalCmd::LocalCmd(std::optional<base::Context> ctx, std::string name, std::vector<std::string> args)
    : ctx_(std::move(ctx)), name_(std::move(name)), args_(std::move(args)) {}

Cmd& LocalCmd::SetEnv(std::vector<std::string> env) {
  env_ = std::move(env);
  return *this;
}
Cmd& LocalCmd::SetStdin(Reader* r) {
  stdin_ = r;
  return *this;
}
Cmd& LocalCmd::SetStdout(Writer* w) {
  stdout_ = w;
  return *this;
}
Cmd& LocalCmd::SetStderr(Writer* w) {
  stderr_ = w;
  return *this;
}

// Failures to open a pipe return before the child starts and are not RunErrors. A failed Start or
// Wait becomes a RunError, which holds no output in the case of Start since nothing was copied.
Error LocalCmd::Run() {
  ignoreSigpipe();
  Buffer combined;
  std::mutex combinedMu;
  Guarded guarded(combined, combinedMu);
  base::Command cmd = ctx_ ? base::Command(*ctx_, name_, args_) : base::Command(name_, args_);
  cmd.Env = env_;

  Pipe in, out, errp;
  std::vector<base::Task> threads;
  std::unique_ptr<Fanout> outFan, errFan;
  if (stdin_) {
    if (in.err) return errors::WithStack(in.err);
    cmd.Stdin = base::Stdio::Fd(in.r);
  }
  // Also true when neither writer is set; then combined alone receives both streams.
  const bool shared = stdout_ == stderr_;
  if (shared) {
    // One channel for both streams: the buffer sees them in arrival order.
    if (out.err) return errors::WithStack(out.err);
    std::vector<Writer*> ws;
    if (stdout_) ws.push_back(stdout_);
    // A single task writes in this branch, so combined needs no lock.
    ws.push_back(&combined);
    outFan = std::make_unique<Fanout>(ws);
    cmd.Stdout = base::Stdio::Fd(out.w);
    cmd.Stderr = base::Stdio::Fd(out.w);
  } else {
    if (out.err || errp.err) return errors::WithStack(out.err ? out.err : errp.err);
    // Two tasks feed combined in this branch, hence the guarded writer. Pieces arrive whole, but
    // the order between the two streams depends on which task reads first.
    std::vector<Writer*> o{&guarded}, e{&guarded};
    if (stdout_) o.insert(o.begin(), stdout_);
    if (stderr_) e.insert(e.begin(), stderr_);
    outFan = std::make_unique<Fanout>(o);
    errFan = std::make_unique<Fanout>(e);
    cmd.Stdout = base::Stdio::Fd(out.w);
    cmd.Stderr = base::Stdio::Fd(errp.w);
  }
  Error err = cmd.Start();
  // The child holds its own copies; the ends here would keep the readers from ever ending.
  in.CloseR();
  out.CloseW();
  errp.CloseW();
  if (!err) {
    threads.emplace_back("exec stdout", [&] { copyOut(out.r, *outFan); });
    if (!shared) threads.emplace_back("exec stderr", [&] { copyOut(errp.r, *errFan); });
    if (stdin_) {
      // Input has its own task because a child may fill its output pipe before it reads on;
      // feeding and draining in turn could leave both sides waiting.
      threads.emplace_back("exec stdin", [&] {
        char buf[32 * 1024];
        FdWriter w(in.w);
        for (;;) {
          auto n = stdin_->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          // A failed write usually means that the child stopped reading. It ends the feeding and
          // is not reported, as the exit status decides the result.
          if (w.Write(std::string_view(buf, *n))) break;
        }
        // Tells a child that reads to the end, such as cat, that its input is complete.
        in.CloseW();
      });
    }
    // The tasks use locals of this function by reference, so they must end before it returns.
    // After the joins combined is complete and can be read without the lock.
    for (auto& t : threads) t.Join();
    err = cmd.Wait();
  }
  if (!err) return {};
  std::vector<std::string> command{name_};
  command.insert(command.end(), args_.begin(), args_.end());
  return errors::WithStack(Error(std::make_shared<RunError>(std::move(command), combined.String(), err)));
}

std::unique_ptr<LocalCmd> Command(std::string name, std::vector<std::string> args) {
  return std::make_unique<LocalCmd>(std::nullopt, std::move(name), std::move(args));
}
std::unique_ptr<LocalCmd> CommandContext(const base::Context& ctx, std::string name, std::vector<std::string> args) {
  return std::make_unique<LocalCmd>(ctx, std::move(name), std::move(args));
}

// A word made only of characters without meaning to the shell is returned as it is. Others go into
// single quotes, where just the single quote itself needs care: it's becomes 'it'"'"'s', that is,
// close, a quoted quote, reopen.
std::string ShellQuote(const std::string& word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("_@%+=:,./-", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a zero byte would count as plain
    // without this test.
    if (!ok || c == '\0') plain = false;
  }
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

std::string PrettyCommand(const std::string& name, const std::vector<std::string>& args) {
  std::string out = ShellQuote(name);
  for (const auto& a : args) out += " " + ShellQuote(a);
  return out;
}

std::string RunError::PrettyCommand() const {
  // at(0) relies on the program name coming first, as Run puts it. The exec:: prefix is needed
  // because the member function hides the free one.
  return exec::PrettyCommand(Command.at(0), std::vector<std::string>(Command.begin() + 1, Command.end()));
}

std::string RunError::Message() const {
  return base::Sprintf("command \"%s\" failed with error: %v", PrettyCommand(), Inner);
}

// Goes on after a match, so a later, deeper RunError replaces an outer one. The result owns
// nothing: keep err alive while using it.
const RunError* RunErrorForError(const Error& err) {
  const RunError* found = nullptr;
  Error e = err;
  // The step limit and the test for an error that unwraps to itself keep an odd chain from looping
  // without end.
  for (int i = 0; e && i < 10000; ++i) {
    if (auto* r = dynamic_cast<const RunError*>(e.get())) found = r;
    Error next = e.Unwrap();
    if (next == e) break;
    e = next;
  }
  return found;
}

base::Partial<std::string> Output(Cmd& cmd) {
  Buffer buf;
  cmd.SetStdout(&buf);
  Error err = cmd.Run();
  // The text is returned on failure too, holding what was printed until then.
  return {buf.String(), err};
}

base::Partial<std::vector<std::string>> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    // The length excludes the line feed but includes a carriage return before it. Exactly
    // kMaxLineBytes passes, one byte more fails, and the lines before it are still returned.
    if (end - pos > kMaxLineBytes) {
      return {std::move(lines),
              errors::Errorf("output line %d is longer than %d bytes", lines.size() + 1, kMaxLineBytes)};
    }
    std::string line = text.substr(pos, end - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Text after the last line feed counts as a line, but a final line feed adds no empty one:
    // "a\n\nb\n" gives "a", "" and "b".
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return {std::move(lines), Error()};
}

namespace {
base::Partial<std::vector<std::string>> linesOf(const std::string& text, Error runErr) {
  auto [lines, err] = SplitLines(text);
  // The run's error wins over a splitting error, as it is the likelier cause; the lines are
  // returned either way.
  return {std::move(lines), runErr ? runErr : err};
}
}  // namespace

base::Partial<std::vector<std::string>> OutputLines(Cmd& cmd) {
  auto [out, err] = Output(cmd);
  return linesOf(out, err);
}

base::Partial<std::vector<std::string>> CombinedOutputLines(Cmd& cmd) {
  Buffer buf;
  // The same writer for both makes LocalCmd use one pipe, which keeps the order between the
  // streams.
  cmd.SetStdout(&buf).SetStderr(&buf);
  Error err = cmd.Run();
  return linesOf(buf.String(), err);
}

Error RunWithStdoutReader(Cmd& cmd, const std::function<Error(Reader&)>& fn) {
  auto p = std::make_shared<Pipe>();
  if (p->err) return errors::WithStack(p->err);
  FdWriter w(p->w);
  cmd.SetStdout(&w);
  // Both must run at the same time: the pipe holds a limited amount, so a command with much output
  // would block if fn started only after it.
  return errors::AggregateConcurrent({
      [p, &fn] {
        FdReader r(p->r);
        Error e = fn(r);
        // If fn stops early, further writes into the pipe now fail instead of blocking. LocalCmd
        // then drops the remaining output and lets the command finish.
        p->CloseR();
        return e;
      },
      [p, &cmd] {
        Error e = cmd.Run();
        // Ends the data for fn, also when the command failed to start.
        p->CloseW();
        return e;
      },
  });
}

Error ScanLines(Reader& r, const std::function<bool(std::string_view)>& fn) {
  // Holds the unfinished line between reads. The views given to fn point into it, so they are
  // valid only during the call.
  std::string pending;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() > kMaxLineBytes) return errors::Errorf("a line is longer than %d bytes", kMaxLineBytes);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Stopping early counts as success and leaves the rest of r unread.
      if (!fn(line)) return {};
    }
    pending.erase(0, start);
    // Stops a line that has no end yet from growing in memory: pending stays below the limit plus
    // one read.
    if (pending.size() > kMaxLineBytes) return errors::Errorf("a line is longer than %d bytes", kMaxLineBytes);
  }
  if (!pending.empty()) fn(pending);
  return {};
}

}  // namespace norvak::kubeclusters::pkg::exec
