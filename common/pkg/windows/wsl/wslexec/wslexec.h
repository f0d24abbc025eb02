// The front end to the WSL command: prepared wsl.exe commands (program path, environment
// with WSL_UTF8=1, a 5 s wait delay for their output), conversion of WSL's output to UTF-8
// whatever encoding WSL chose, the probe for flags the installed WSL does not know, and the
// one error form of a failed WSL command.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/partial.h"
#include "base/process.h"
#include "base/time.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/writer.h"

namespace norvak::windows::wsl::wslexec {

inline const base::Error ErrWSLNotResponding = errordef::NewHelper("wslexec", {}).New("WSL is not responding");

// Passes UTF-8 output through and converts chunks that look like UTF-16LE (WSL versions
// that ignore WSL_UTF8 write their own messages so). Each chunk is judged and decoded on
// its own; the odd last byte of a UTF-16 chunk is dropped.
class WSLWriter : public logger::Writer {
 public:
  explicit WSLWriter(std::shared_ptr<logger::Writer> stream) : stream(std::move(stream)) {}
  base::Partial<size_t> Write(std::string_view p) override;

 private:
  std::shared_ptr<logger::Writer> stream;
};

std::shared_ptr<WSLWriter> NewWriter(std::shared_ptr<logger::Writer> stream);

// Keeps what one output stream of a command wrote, to be read once the command has ended.
class Buffer : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    std::lock_guard l(mu_);
    text_.append(p);
    return {p.size(), {}};
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// UTF-16LE to UTF-8; invalid code units become U+FFFD, a byte-order mark is kept as text.
std::string DecodeUTF16LE(std::string_view in);

// One prepared wsl.exe; the With operations change it in place and return it.
class WSLCommand {
 public:
  virtual ~WSLCommand() = default;
  virtual std::vector<std::string> GetArgs() const = 0;
  virtual std::string GetPath() const = 0;
  virtual base::Error Run() = 0;
  virtual base::Error Start() = 0;
  virtual base::Result<std::shared_ptr<base::PipeFile>> StdinPipe() = 0;
  // Bytes as WSL wrote them: not converted.
  virtual base::Result<std::shared_ptr<base::PipeFile>> StdoutPipe() = 0;
  virtual std::string String() const = 0;
  virtual base::Error Wait() = 0;
  // Instead of Wait: calls done with what Wait would return, on a worker of the event loop once
  // the program has ended and its output is copied, so that a program running for the engine's
  // whole life holds no thread. The command must live until then; done may own it.
  virtual void WaitAsync(std::function<void(base::Error)> done) = 0;
  // Replaces what happens when the context ends (by default the process is killed).
  virtual WSLCommand& WithCommandCancelFunc(std::function<base::Error()> cancel) = 0;
  virtual WSLCommand& WithDir(std::string dir) = 0;
  // Standard error goes to a WSLWriter around w.
  virtual WSLCommand& WithStderr(std::shared_ptr<logger::Writer> w) = 0;
  // Standard input comes from fd (the caller keeps and closes it).
  virtual WSLCommand& WithStdin(int fd) = 0;
  // Standard output goes to a WSLWriter around w.
  virtual WSLCommand& WithStdout(std::shared_ptr<logger::Writer> w) = 0;
  virtual WSLCommand& WithWaitDelay(base::Duration d) = 0;
};

class wslCommand : public WSLCommand {
 public:
  wslCommand(const base::Context& ctx, std::string program, std::vector<std::string> args);
  ~wslCommand() override;

  std::vector<std::string> GetArgs() const override { return Cmd.Args; }
  std::string GetPath() const override { return Cmd.Path; }
  base::Error Run() override;
  base::Error Start() override;
  base::Result<std::shared_ptr<base::PipeFile>> StdinPipe() override { return Cmd.StdinPipe(); }
  base::Result<std::shared_ptr<base::PipeFile>> StdoutPipe() override { return Cmd.StdoutPipe(); }
  std::string String() const override;
  base::Error Wait() override;
  void WaitAsync(std::function<void(base::Error)> done) override;
  WSLCommand& WithCommandCancelFunc(std::function<base::Error()> cancel) override;
  WSLCommand& WithDir(std::string dir) override;
  WSLCommand& WithStderr(std::shared_ptr<logger::Writer> w) override;
  WSLCommand& WithStdin(int fd) override;
  WSLCommand& WithStdout(std::shared_ptr<logger::Writer> w) override;
  WSLCommand& WithWaitDelay(base::Duration d) override;

  // The process command's own operations; their output is not converted.
  base::Partial<std::string> CombinedOutput();
  std::vector<std::string> Environ() const { return Cmd.Env.value_or(std::vector<std::string>{}); }
  base::Partial<std::string> Output();
  base::Result<std::shared_ptr<base::PipeFile>> StderrPipe() { return Cmd.StderrPipe(); }

  // The process command. The context is watched here, not by the command, so that the
  // cancel action can be replaced.
  base::Command Cmd;

 private:
  struct Copy;
  base::Error StartWatching();
  base::Error Finish(base::Error err);

  base::Context ctx_;
  base::Duration wait_delay_;
  std::function<base::Error()> cancel_;
  std::shared_ptr<logger::Writer> stdout_, stderr_;
  // The writers as the caller gave them, to tell one writer given both streams.
  std::shared_ptr<logger::Writer> stdout_target_, stderr_target_;
  std::vector<std::shared_ptr<Copy>> copies_;
  base::AfterFuncRegistration stop_watch_;
  std::shared_ptr<struct watchState> watch_;
  std::function<void(base::Error)> done_;
  // Last: reset first, while what its callback uses still lives.
  std::mutex exit_mu_;
  base::ChildWait exit_;
};

// wsl.exe with args, found where Windows keeps it (by name on the search path when that folder
// is unknown), with its output in UTF-8; prepared, not started.
std::unique_ptr<wslCommand> NewWSLCommand(const base::Context& ctx, std::vector<std::string> args);

class WSLExec {
 public:
  virtual ~WSLExec() = default;
  // Prepares, but does not start, wsl.exe with args; never fails.
  virtual std::unique_ptr<WSLCommand> CommandContext(const base::Context& ctx, std::vector<std::string> args) = 0;
};

class wslExec : public WSLExec {
 public:
  std::unique_ptr<WSLCommand> CommandContext(const base::Context& ctx, std::vector<std::string> args) override;
};

std::shared_ptr<WSLExec> NewWSLExec();

// No when WSL printed its usage (a line holding "--help"): it does not know the flag used.
bool FlagSupported(std::string_view output);

// The error of a failed WSL command: the command line and output (both redacted) and the
// exit code around err, which stays reachable for error matching.
base::Error NewWSLCommandError(const base::Context& ctx, const WSLCommand& cmd, std::string_view output,
                               const base::Error& err);

}  // namespace norvak::windows::wsl::wslexec
