#include "common/cmd/corehost/internal/socketforward/wsl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/no_destructor.h"
#include "base/process.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

extern char** environ;

namespace norvak::corehost::socketforward {
namespace {

// These lines belong to the forwarding session that asked for the stream. Never destroyed:
// the process task waiting for netferry may still log while the process exits, after
// function-local statics are torn down.
const logger::ComponentLogger& sessionLog() {
  static const base::NoDestructor<logger::ComponentLogger> l(logger::Component("socketforward"));
  return *l;
}

// The WSL command's own runner copies standard error and stops copying once the command has
// ended and the wait delay has passed: a netferry left behind in the distribution keeps that
// pipe open for as long as it lives.
class command : public WSLCommand {
 public:
  command(const base::Context& ctx, const std::string& program, std::vector<std::string> args)
      : cmd_(ctx, program, std::move(args)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("WSL_UTF8=1");
    cmd_.Cmd.Env = std::move(env);
    cmd_.WithWaitDelay(std::chrono::seconds(5));
  }

  void SetStdio(int fd) override {
    cmd_.Cmd.Stdin = base::Stdio::Fd(fd);
    cmd_.Cmd.Stdout = base::Stdio::Fd(fd);
  }
  void WithStderr(std::shared_ptr<logger::Writer> w) override { cmd_.WithStderr(std::move(w)); }
  std::string String() const override { return cmd_.String(); }
  base::Error Start() override { return cmd_.Start(); }
  base::Error Wait() override { return cmd_.Wait(); }
  void WaitAsync(std::function<void(base::Error)> done) override { cmd_.WaitAsync(std::move(done)); }

 private:
  windows::wsl::wslexec::wslCommand cmd_;
};

class commandExec : public WSLExec {
 public:
  explicit commandExec(std::string program) : program_(std::move(program)) {}
  std::unique_ptr<WSLCommand> CommandContext(const base::Context& ctx, std::vector<std::string> args) override {
    return std::make_unique<command>(ctx, program_, std::move(args));
  }

 private:
  std::string program_;
};

// netferry's standard streams: our end of the socket pair, named after the distribution.
class distroConn : public netconn::FdConn {
 public:
  distroConn(int fd, const std::string& distro)
      : netconn::FdConn(fd, {"wsl-distro", ""}, {"wsl-distro", distro}) {}
};

class distroListener : public netconn::Listener {
 public:
  distroListener(std::shared_ptr<WSLExec> exec, std::string distro)
      : exec_(std::move(exec)), distro_(std::move(distro)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    if (closed_) return base::ErrClosed;
    if (ctx.IsDone()) return ctx.Err();
    return ConnectWSLDistro(ctx, *exec_, distro_);
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  netconn::Addr Addr() const override { return {"wsl-distro", distro_}; }

 private:
  std::shared_ptr<WSLExec> exec_;
  std::string distro_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<WSLExec> NewCommandExec(std::string program) {
  return std::make_shared<commandExec>(std::move(program));
}

std::shared_ptr<WSLExec> NewWSLExec() {
  auto path = paths::WSL();
  return NewCommandExec(path.ok() && !path->empty() ? *path : "wsl.exe");
}

std::vector<std::string> NetferryArgs(const std::string& distro) {
  return {"-d", distro, "-e", "/usr/bin/netferry", "--pid-file=/run/netferry.pid", "guest"};
}

base::Result<std::unique_ptr<netconn::Conn>> ConnectWSLDistro(const base::Context& ctx, WSLExec& exec,
                                                              const std::string& distro) {
  sessionLog().Infof("connecting to WSL distro %s", distro);
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return base::Errno(errno);
  auto ours = std::make_unique<distroConn>(sp[0], distro);
  std::shared_ptr<WSLCommand> cmd = exec.CommandContext(ctx, NetferryArgs(distro));
  cmd->SetStdio(sp[1]);
  cmd->WithStderr(sessionLog().Writer());
  sessionLog().Infof("running remote tunnelry bridge: %s", cmd->String());
  base::Error err = cmd->Start();
  ::close(sp[1]);
  if (err) return err;
  // Bound to ctx: the process is killed, and the wait ends, when the attempt's context ends.
  // Waited for on the loop, the bridge running for as long as the session holds no thread; the
  // wait owns the command until then.
  cmd->WaitAsync([cmd](base::Error exited) { sessionLog().Infof("remote tunnelry bridge exited: %s", exited); });
  sessionLog().Infof("connected to WSL distro %s", distro);
  return std::unique_ptr<netconn::Conn>(std::move(ours));
}

std::unique_ptr<netconn::Listener> NewWSLDistroListener(std::shared_ptr<WSLExec> exec, std::string distro) {
  return std::make_unique<distroListener>(std::move(exec), std::move(distro));
}

}  // namespace norvak::corehost::socketforward
