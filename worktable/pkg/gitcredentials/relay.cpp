#include "worktable/pkg/gitcredentials/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>

namespace norvak::worktable::gitcredentials {

std::vector<std::string> RelayCommand(const std::string& cli, const std::string& containerID, std::string_view mode) {
  return {cli, "exec", "-i", containerID, std::string(kRelayProgram), std::string(mode)};
}

base::Result<std::unique_ptr<CredentialRelay>> CredentialRelay::Start(const base::Context& ctx,
                                                                      std::vector<std::string> argv,
                                                                      std::string cloneHost, AnswerFunc answer) {
  std::unique_ptr<CredentialRelay> r(new CredentialRelay());
  auto [relayCtx, cancel] = base::WithCancel(ctx);
  r->cancel_ = cancel;
  std::string program = argv.front();
  argv.erase(argv.begin());
  r->cmd_ = std::make_unique<base::Command>(relayCtx, program, argv);
  auto in = r->cmd_->StdinPipe();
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
  cancel_();
  task_.Join();
  if (cmd_) cmd_->Wait().IgnoreError();  // ended on purpose: its status says nothing
}

}  // namespace norvak::worktable::gitcredentials
