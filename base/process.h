// Command: runs a child process, like Go's os/exec with CommandContext.
//
// Arguments are a vector handed to execve as they are: no shell ever parses them. Unset
// standard streams are connected to /dev/null (as in Go). Every descriptor of this
// process other than the three streams and ExtraFiles is closed at exec.
//
// With a context, its end sends CancelSignal to the child; when WaitDelay is set and the
// child has not exited that long after, it is killed, and once it has exited, output
// still being copied after WaitDelay is abandoned (Wait then reports ErrWaitDelay).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/time.h"

namespace norvak::base {

inline const Error ErrNotFound = Error::New("executable file not found in $PATH");   // "executable file not found in $PATH"
inline const Error ErrWaitDelay = Error::New("exec: WaitDelay expired before I/O complete");  // "exec: WaitDelay expired before I/O complete"
inline const Error ErrProcessDone = Error::New("os: process already finished");  // "os: process already finished"

// Go's exec.LookPath: a name with a slash is used as it is (it must be an executable
// file); otherwise it is searched in $PATH. Error: exec: "x": executable file not found in $PATH
Result<std::string> LookPath(std::string_view name);

// Go's *exec.ExitError: "exit status 3", "signal: killed", "signal: aborted (core dumped)".
struct ExitError : ErrorImpl {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
  bool core_dumped = false;
  std::string stderr_output;  // what Output() captured from standard error
  std::string Message() const override;
};

// One end of a pipe to the child, shared by the Command and its user; Wait closes it.
// Reads and writes retry when interrupted; writing to a pipe whose reader has gone fails
// with EPIPE instead of raising SIGPIPE.
class PipeFile {
 public:
  explicit PipeFile(int fd) : fd_(fd) {}
  ~PipeFile() { Close().IgnoreError(); }  // nobody is left to hear of a failed close
  PipeFile(const PipeFile&) = delete;
  PipeFile& operator=(const PipeFile&) = delete;

  int fd() const { return fd_; }
  // Bytes read (0 at end of stream).
  Result<size_t> Read(char* buf, size_t n);
  Result<std::string> ReadAll();
  Error Write(std::string_view data);
  // Idempotent.
  Error Close();

 private:
  int fd_;
};

// Where a standard stream of the child goes.
class Stdio {
 public:
  // Unset: /dev/null (Output and CombinedOutput may take an unset stream over).
  Stdio() = default;
  static Stdio Null() { return Stdio(Kind::kNull); }
  // This process's own stream.
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // A descriptor of the caller's (dup'ed for the child; the caller keeps and closes its own).
  static Stdio Fd(int fd) {
    Stdio s(Kind::kFd);
    s.fd_ = fd;
    return s;
  }
  // Output collected into *out until Wait returns (stdout and stderr may share one string:
  // they then share one pipe, as CombinedOutput does).
  static Stdio Capture(std::string* out) {
    Stdio s(Kind::kCapture);
    s.out_ = out;
    return s;
  }

 private:
  friend class Command;
  enum class Kind { kUnset, kNull, kInherit, kFd, kCapture, kPipe };
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kUnset;
  int fd_ = -1;
  std::string* out_ = nullptr;
};

// A wait for a started child's exit as a registration of the process's event loop: no thread
// waits while the child runs. Made by Command::WaitAsync. The Command must outlive it (done may
// destroy both: the wait is over by then).
//
// Resetting or destroying it before done has been called kills the child (SIGKILL) and reaps
// it, and done is never called: a child nobody waits for any more must not run on unseen, nor
// stay a zombie. Once done is under way, resetting waits for it to return, as for any
// registration (from done itself it just lets go), and done's captures are released by then.
class [[nodiscard]] ChildWait {
 public:
  ChildWait() = default;
  ChildWait(ChildWait&&) noexcept = default;
  ChildWait& operator=(ChildWait&& other) noexcept;
  ChildWait(const ChildWait&) = delete;
  ChildWait& operator=(const ChildWait&) = delete;
  ~ChildWait() { Reset(); }

  void Reset();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  friend class Command;
  explicit ChildWait(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

class Command {
 public:
  // Go's exec.Command(name, args...): Args becomes {name, args...}; Path is LookPath(name)
  // (a failed lookup is reported by Start).
  Command(std::string name, std::vector<std::string> args = {});
  // Go's exec.CommandContext.
  Command(const Context& ctx, std::string name, std::vector<std::string> args = {});
  // A started child that was never waited for is killed and reaped.
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Path;
  std::vector<std::string> Args;
  // "KEY=value" entries; nullopt: this process's environment.
  std::optional<std::vector<std::string>> Env;
  std::string Dir;
  Stdio Stdin, Stdout, Stderr;
  // Become descriptors 3, 4, ... of the child.
  std::vector<int> ExtraFiles;
  // Socket activation: LISTEN_FDS=len(ExtraFiles) and LISTEN_PID=<the child's own pid> are
  // added to the child's environment.
  bool ListenFds = false;
  int CancelSignal = SIGKILL;
  // Sent to the child when the task that started it ends, and so when this process ends in
  // any way (a crash or SIGKILL too), for children that must not outlive it; 0: none. Start
  // and Wait such a child on one task.
  int ParentDeathSignal = 0;
  Duration WaitDelay{0};

  // Pipes connected to the child's streams, to use between Start and Wait (Wait closes
  // them: read all output before calling it). Call before Start.
  Result<std::shared_ptr<PipeFile>> StdinPipe();
  Result<std::shared_ptr<PipeFile>> StdoutPipe();
  Result<std::shared_ptr<PipeFile>> StderrPipe();

  Error Start();
  // Waits for the child to exit and for captured output; releases everything. Returns an
  // ExitError when the child did not exit with status 0.
  Error Wait();
  Error Run();
  // Instead of Wait: once the child has exited, calls done on a worker of the event loop with
  // what Wait returns (it has run Wait). The exit is watched through a pid descriptor, opened
  // before the child can be reaped, so nothing ever watches a reused pid; where the kernel
  // gives none, a worker waits for the exit as long work. name is a literal, the
  // registration's name.
  ChildWait WaitAsync(const char* name, std::function<void(Error)> done);
  // Sends sig to the child unless it has been reaped: until then its pid names it and no other
  // process. ErrProcessDone once reaped.
  Error Signal(int sig);
  // Standard output (and, when Stderr is unset, standard error kept in the ExitError).
  Partial<std::string> Output();
  // Standard output and error together.
  Partial<std::string> CombinedOutput();

  pid_t Pid() const { return pid_; }
  // After Wait: the exit status, or -1 when a signal ended the child or it has not exited.
  int ExitCode() const { return exit_code_; }
  // After Wait: the signal that ended the child, or 0.
  int TermSignal() const { return term_signal_; }

 private:
  friend class ChildWait;
  struct Shared;
  Result<std::shared_ptr<PipeFile>> MakePipe(Stdio& slot, bool child_reads);

  Context ctx_;
  Error lookup_err_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int term_signal_ = 0;
  bool started_ = false;
  bool waited_ = false;
  std::shared_ptr<Shared> shared_;
  AfterFuncRegistration stop_watch_;
};

}  // namespace norvak::base
