#include "worktable/pkg/gitcredentials/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <future>

#include "engineclient/client/hijack.h"
#include "engineclient/stdcopy/stdcopy.h"
#include "worktable/pkg/ssh/ssh.h"

namespace norvak::worktable::gitcredentials {

class relayProgram {
 public:
  virtual ~relayProgram() = default;
  // Ends the program: its output then ends.
  virtual void Stop() = 0;

  std::shared_ptr<base::PipeFile> in;   // to the program's standard input
  std::shared_ptr<base::PipeFile> out;  // from its standard output (and error, when asked)
};

namespace {

namespace ct = engineclient::api::types::container;

base::Result<std::pair<std::shared_ptr<base::PipeFile>, std::shared_ptr<base::PipeFile>>> newPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errno(errno);
  return std::pair{std::make_shared<base::PipeFile>(fds[0]), std::make_shared<base::PipeFile>(fds[1])};
}

// argv on the host, under a context of its own.
class hostProgram : public relayProgram {
 public:
  static base::Result<std::unique_ptr<relayProgram>> Start(const base::Context& ctx, std::vector<std::string> argv,
                                                           bool withErrors) {
    std::unique_ptr<hostProgram> p(new hostProgram());
    auto [c, stop] = base::WithCancel(ctx);
    p->cancel_ = stop;
    std::string program = argv.front();
    argv.erase(argv.begin());
    p->cmd_ = std::make_unique<base::Command>(c, program, argv);
    auto in = p->cmd_->StdinPipe();
    if (!in) return in.error();
    p->in = *in;
    if (withErrors) {
      // Its standard error goes into the same pipe as its output.
      auto pipe = newPipe();
      if (!pipe) return pipe.error();
      p->out = pipe->first;
      p->cmd_->Stdout = base::Stdio::Fd(pipe->second->fd());
      p->cmd_->Stderr = base::Stdio::Fd(pipe->second->fd());
      base::Error started = p->cmd_->Start();
      pipe->second->Close().IgnoreError();  // the program holds its own copy
      if (started) return started;
    } else {
      auto out = p->cmd_->StdoutPipe();
      if (!out) return out.error();
      p->out = *out;
      if (base::Error err = p->cmd_->Start()) return err;
    }
    p->started_ = true;
    return std::unique_ptr<relayProgram>(std::move(p));
  }
  void Stop() override {
    if (cancel_) cancel_();
  }
  ~hostProgram() override {
    Stop();
    if (started_) cmd_->Wait().IgnoreError();  // ended on purpose: its status says nothing
  }

 private:
  hostProgram() = default;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  bool started_ = false;
};

// The program as a command of the container through the engine's API, its attached streams
// carried to and from the pipes by two tasks.
class containerProgram : public relayProgram {
 public:
  static base::Result<std::unique_ptr<relayProgram>> Start(const base::Context& ctx, const ContainerRelay& where,
                                                           std::string_view mode, bool withErrors) {
    ct::ExecOptions opts;
    opts.AttachStdin = opts.AttachStdout = opts.AttachStderr = true;
    opts.Cmd = std::vector<std::string>{std::string(kRelayProgram), std::string(mode)};
    auto exec = where.client->ContainerExecCreate(ctx, where.containerID, opts);
    if (!exec) return exec.error();
    auto attached = where.client->ContainerExecAttach(ctx, exec->ID, {});
    if (!attached) return attached.error();
    std::unique_ptr<containerProgram> p(new containerProgram(std::move(*attached)));
    auto input = newPipe(), output = newPipe();
    if (!input) return input.error();
    if (!output) return output.error();
    p->in = input->second;
    p->out = output->first;
    // The context's end ends the streams, as it ends a program on the host.
    p->cut_ = base::AfterFunc(ctx, [conn = p->attached_.Conn] { conn->Close().IgnoreError(); });
    p->fromProgram_ = base::Task("relay output", [rp = p.get(), to = output->second, withErrors] {
      auto write = [&](std::string_view d) -> base::Result<size_t> {
        if (base::Error err = to->Write(d)) return err;
        return d.size();
      };
      auto drop = [](std::string_view d) -> base::Result<size_t> { return d.size(); };
      // Its end, whatever ended it, is the output's end.
      (void)engineclient::stdcopy::StdCopy(write, withErrors ? engineclient::stdcopy::Writer(write)
                                                              : engineclient::stdcopy::Writer(drop),
                                           [&](char* buf, size_t n) { return rp->attached_.Reader.Read(buf, n); });
      to->Close().IgnoreError();  // the reader sees the end
    });
    p->toProgram_ = base::Task("relay input", [rp = p.get(), from = input->first] {
      char buf[32768];
      for (;;) {
        auto n = from->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (!rp->attached_.Conn->Write(buf, *n)) break;
      }
      rp->attached_.CloseWrite().IgnoreError();  // the program reads the end of its input
      from->Close().IgnoreError();               // a later write fails instead of waiting
    });
    return std::unique_ptr<relayProgram>(std::move(p));
  }
  void Stop() override { attached_.Conn->Close().IgnoreError(); }  // ends both streams
  ~containerProgram() override {
    Stop();
    fromProgram_.Join();
    if (in) in->Close().IgnoreError();  // ends the input's copy
    toProgram_.Join();
    attached_.Close();
  }

 private:
  explicit containerProgram(engineclient::client::HijackedResponse attached) : attached_(std::move(attached)) {}
  engineclient::client::HijackedResponse attached_;
  base::AfterFuncRegistration cut_;
  base::Task fromProgram_, toProgram_;
};

}  // namespace

base::Result<std::unique_ptr<CredentialRelay>> CredentialRelay::Start(const base::Context& ctx,
                                                                      std::vector<std::string> argv,
                                                                      std::string cloneHost, AnswerFunc answer) {
  auto program = hostProgram::Start(ctx, std::move(argv), true);
  if (!program) return program.error();
  return serve(ctx, std::move(*program), std::move(cloneHost), std::move(answer));
}

base::Result<std::unique_ptr<CredentialRelay>> CredentialRelay::Start(const base::Context& ctx,
                                                                      const ContainerRelay& in, std::string cloneHost,
                                                                      AnswerFunc answer) {
  auto program = containerProgram::Start(ctx, in, "credential", true);
  if (!program) return program.error();
  return serve(ctx, std::move(*program), std::move(cloneHost), std::move(answer));
}

base::Result<std::unique_ptr<CredentialRelay>> CredentialRelay::serve(const base::Context& ctx,
                                                                      std::unique_ptr<relayProgram> program,
                                                                      std::string cloneHost, AnswerFunc answer) {
  std::unique_ptr<CredentialRelay> r(new CredentialRelay());
  r->program_ = std::move(program);
  auto ready = std::make_shared<std::promise<void>>();
  auto readyLine = ready->get_future();
  // The program's end ends its output, and with it the task; the context ends the program.
  r->task_ = base::Task("credential relay", [ctx, rp = r.get(), cloneHost = std::move(cloneHost),
                                             answer = std::move(answer), ready] {
    ServeRequests(ctx, *rp->program_->out, *rp->program_->in, cloneHost, answer,
                  [ready] { ready->set_value(); });
  });
  readyLine.wait();
  return r;
}

CredentialRelay::~CredentialRelay() {
  // The program's end ends its output, which ends the task; the pipes close last.
  if (program_) program_->Stop();
  task_.Join();
  program_.reset();
}

base::Result<std::unique_ptr<SSHRelay>> SSHRelay::Start(const base::Context& ctx, std::vector<std::string> argv) {
  return start(ctx, [&] { return hostProgram::Start(ctx, argv, false); });
}

base::Result<std::unique_ptr<SSHRelay>> SSHRelay::Start(const base::Context& ctx, const ContainerRelay& in) {
  // Its standard error would break the agent's protocol: only its output is relayed.
  return start(ctx, [&] { return containerProgram::Start(ctx, in, "ssh", false); });
}

base::Result<std::unique_ptr<SSHRelay>> SSHRelay::start(
    const base::Context& ctx, const std::function<base::Result<std::unique_ptr<relayProgram>>()>& program) {
  std::unique_ptr<SSHRelay> r(new SSHRelay());
  auto agent = ssh::GetSSHConnection(ctx);
  if (!agent) return agent.error();
  r->agent_ = std::move(*agent);
  auto started = program();
  if (!started) return started.error();
  r->program_ = std::move(*started);
  // Bytes pass unchanged both ways; either side's end ends its copy.
  r->toRelay_ = base::Task("ssh relay in", [rp = r.get()] {
    char buf[32768];
    for (;;) {
      auto n = rp->agent_->Read(buf, sizeof buf);
      if (!n || *n == 0 || rp->program_->in->Write(std::string_view(buf, *n))) break;
    }
    rp->program_->in->Close().IgnoreError();  // the relay sees the agent's end
  });
  r->toAgent_ = base::Task("ssh relay out", [rp = r.get()] {
    char buf[32768];
    for (;;) {
      auto n = rp->program_->out->Read(buf, sizeof buf);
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
  if (program_) program_->Stop();
  toAgent_.Join();
  if (agent_) (void)::shutdown(agent_->Fd(), SHUT_RDWR);
  toRelay_.Join();
  program_.reset();
}

}  // namespace norvak::worktable::gitcredentials
