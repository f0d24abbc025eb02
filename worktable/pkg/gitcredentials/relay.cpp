#include "worktable/pkg/gitcredentials/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <future>

#include "worktable/pkg/ssh/ssh.h"

namespace norvak::worktable::gitcredentials {

std::vector<std::string> RelayCommand(const std::string& cli, const std::string& containerID, std::string_view mode) {
  return {cli, "exec", "-i", containerID, std::string(kRelayProgram), std::string(mode)};
}

namespace {

// The relay program under a context of its own, which `cancel` ends, with a pipe to its input.
base::Result<std::shared_ptr<base::PipeFile>> relayCommand(const base::Context& ctx, std::vector<std::string> argv,
                                                           base::CancelFunc& cancel, base::Context& relayCtx,
                                                           std::unique_ptr<base::Command>& cmd) {
  auto [c, stop] = base::WithCancel(ctx);
  relayCtx = c;
  cancel = stop;
  std::string program = argv.front();
  argv.erase(argv.begin());
  cmd = std::make_unique<base::Command>(relayCtx, program, argv);
  return cmd->StdinPipe();
}

}  // namespace

base::Result<std::unique_ptr<CredentialRelay>> CredentialRelay::Start(const base::Context& ctx,
                                                                      std::vector<std::string> argv,
                                                                      std::string cloneHost, AnswerFunc answer) {
  std::unique_ptr<CredentialRelay> r(new CredentialRelay());
  base::Context relayCtx;
  auto in = relayCommand(ctx, std::move(argv), r->cancel_, relayCtx, r->cmd_);
  if (!in) return in.error();
  r->in_ = *in;
  // Its standard error goes into the same pipe as its answers' questions.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Errno(errno);
  r->out_ = std::make_unique<base::PipeFile>(out[0]);
  r->cmd_->Stdout = base::Stdio::Fd(out[1]);
  r->cmd_->Stderr = base::Stdio::Fd(out[1]);
  base::Error started = r->cmd_->Start();
  ::close(out[1]);
  if (started) return started;
  auto ready = std::make_shared<std::promise<void>>();
  auto readyLine = ready->get_future();
  r->task_ = base::Task("credential relay", [relayCtx, rp = r.get(), cloneHost = std::move(cloneHost),
                                             answer = std::move(answer), ready] {
    ServeRequests(relayCtx, *rp->out_, *rp->in_, cloneHost, answer, [ready] { ready->set_value(); });
  });
  readyLine.wait();
  return r;
}

CredentialRelay::~CredentialRelay() {
  // The context's end stops the program, whose output then ends the task; the pipes close last.
  if (cancel_) cancel_();
  task_.Join();
  if (cmd_) cmd_->Wait().IgnoreError();  // ended on purpose: its status says nothing
}

base::Result<std::unique_ptr<SSHRelay>> SSHRelay::Start(const base::Context& ctx, std::vector<std::string> argv) {
  std::unique_ptr<SSHRelay> r(new SSHRelay());
  auto agent = ssh::GetSSHConnection(ctx);
  if (!agent) return agent.error();
  r->agent_ = std::move(*agent);
  base::Context relayCtx;
  auto in = relayCommand(ctx, std::move(argv), r->cancel_, relayCtx, r->cmd_);
  if (!in) return in.error();
  auto out = r->cmd_->StdoutPipe();
  if (!out) return out.error();
  r->in_ = *in;
  r->out_ = *out;
  if (base::Error err = r->cmd_->Start()) return err;
  // Bytes pass unchanged both ways; either side's end ends its copy.
  r->toRelay_ = base::Task("ssh relay in", [rp = r.get()] {
    char buf[32768];
    for (;;) {
      auto n = rp->agent_->Read(buf, sizeof buf);
      if (!n || *n == 0 || rp->in_->Write(std::string_view(buf, *n))) break;
    }
    rp->in_->Close().IgnoreError();  // the relay sees the agent's end
  });
  r->toAgent_ = base::Task("ssh relay out", [rp = r.get()] {
    char buf[32768];
    for (;;) {
      auto n = rp->out_->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      auto w = rp->agent_->Write(buf, *n);
      if (!w) break;
    }
    rp->agent_->CloseWrite().IgnoreError();  // the agent sees the relay's end
  });
  return r;
}

SSHRelay::~SSHRelay() {
  // The program's end closes its output; the agent's connection is shut to end the other copy.
  if (cancel_) cancel_();
  toAgent_.Join();
  if (agent_) (void)::shutdown(agent_->Fd(), SHUT_RDWR);
  toRelay_.Join();
  if (cmd_) cmd_->Wait().IgnoreError();  // ended on purpose: its status says nothing
}

}  // namespace norvak::worktable::gitcredentials
