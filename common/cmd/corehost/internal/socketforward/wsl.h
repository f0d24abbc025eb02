// The stream to the VM when the engine runs in the system's own WSL distribution: the
// standard input and output of netferry, started inside the distribution through the WSL
// command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/logger/writer.h"
#include "platform/netconn/conn.h"

namespace norvak::corehost::socketforward {

// One run of the WSL command.
class WSLCommand {
 public:
  virtual ~WSLCommand() = default;
  // The command's standard input and output both become fd (a stream socket: the caller's
  // end then has half-close and survives a command that goes away). Call before Start;
  // the caller keeps and closes its own fd.
  virtual void SetStdio(int fd) = 0;
  // What the command writes on its standard error goes to w. Call before Start.
  virtual void WithStderr(std::shared_ptr<logger::Writer> w) = 0;
  // The command line.
  virtual std::string String() const = 0;
  virtual base::Error Start() = 0;
  virtual base::Error Wait() = 0;
  // Instead of Wait: done hears what Wait would return, from the event loop, once the command
  // has ended; the command must live until then, and done may own it.
  virtual void WaitAsync(std::function<void(base::Error)> done) = 0;
};

// Makes WSL commands bound to a context: the command is killed when the context ends.
class WSLExec {
 public:
  virtual ~WSLExec() = default;
  virtual std::unique_ptr<WSLCommand> CommandContext(const base::Context& ctx, std::vector<std::string> args) = 0;
};

// Runs `program` (the WSL executable) with the process environment plus WSL_UTF8=1, and
// waits at most 5 s for its pipes once it has exited.
std::shared_ptr<WSLExec> NewCommandExec(std::string program);
// The installation's WSL executable, else "wsl.exe" from the search path.
std::shared_ptr<WSLExec> NewWSLExec();

// The arguments that start netferry's guest end inside the distribution.
std::vector<std::string> NetferryArgs(const std::string& distro);

// Starts netferry in the distribution, bound to ctx, and returns its standard streams as
// one connection (reads its output, writes its input).
base::Result<std::unique_ptr<netconn::Conn>> ConnectWSLDistro(const base::Context& ctx, WSLExec& exec,
                                                              const std::string& distro);

// A listener whose every Accept runs a fresh netferry (ConnectWSLDistro with Accept's
// context), so that each attempt of a forwarding session's set-up gets a new stream and
// the process ends with that attempt.
std::unique_ptr<netconn::Listener> NewWSLDistroListener(std::shared_ptr<WSLExec> exec, std::string distro);

}  // namespace norvak::corehost::socketforward
