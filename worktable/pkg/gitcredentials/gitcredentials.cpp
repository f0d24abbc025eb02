#include "worktable/pkg/gitcredentials/gitcredentials.h"

#include "base/context.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/hijack.h"
#include "worktable/pkg/norvak/norvak.h"

namespace norvak::worktable::gitcredentials {

namespace {

namespace ct = engineclient::api::types::container;

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("gitcredentials");
  return l;
}

}  // namespace

Installer::~Installer() {
  ssh_.reset();
  credential_.reset();
}

base::Error Installer::Install(const base::Context& ctx) {
  // The relays start once the settings are written, not beside them: with the relays' commands
  // started in the same container meanwhile, a clone now and then asked no credentials at all.
  if (base::Error err = configure(ctx)) return err;
  base::Task credentialStart("credential relay start", [&] {
    log().Infof("Starting credential helper");
    auto relay = CredentialRelay::Start(ctx, RelayCommand("norvak", containerID_, "credential"), cloneHost_,
                                        HostGitAnswer());
    if (!relay) {
      log().Error("unable to start git credential helper", relay.error());
      return;
    }
    credential_ = std::move(*relay);
    log().Infof("Credential helper done");
  });
  base::Task sshStart("ssh relay start", [&] {
    log().Infof("Starting SSH proxy");
    auto relay = SSHRelay::Start(ctx, RelayCommand("norvak", containerID_, "ssh"));
    if (!relay) {
      log().Error("unable to start ssh helper", relay.error());
      return;
    }
    ssh_ = std::move(*relay);
    log().Infof("SSH started");
  });
  credentialStart.Join();
  sshStart.Join();
  return {};
}

base::Error Installer::configure(const base::Context& ctx) {
  log().Infof("Configuring git");
  ct::ExecOptions opts;
  // The code folder is made safe for the clone's Git in the same command: each command in the
  // container costs the engine a process of its own. Both values are this program's constants.
  opts.Cmd = std::vector<std::string>{"sh", "-c",
                                      std::string("git config --global credential.helper ") + kHelperName +
                                          " && git config --global --add safe.directory " + kCodeFolder};
  // Its output is attached only to be waited for: the clone must not begin before the settings
  // are written, and an engine ends the attached stream when the command ends (a detached
  // start answers at once). Its output and status say nothing worktable acts on.
  opts.AttachStdout = opts.AttachStderr = true;
  auto exec = client_->ContainerExecCreate(ctx, containerID_, opts);
  if (!exec) return exec.error();
  auto attached = client_->ContainerExecAttach(ctx, exec->ID, {});
  if (!attached) return attached.error();
  auto cut = base::AfterFunc(ctx, [conn = attached->Conn] { conn->Close().IgnoreError(); });
  char buf[4096];
  for (;;) {
    auto n = attached->Reader.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  attached->Close();
  return {};
}

base::Result<std::unique_ptr<GitCredentials>> GitCredentials::New(const base::Context& ctx, progress::Logger& logger,
                                                                  std::string containerID) {
  auto client = norvak::NewNorvakClient();
  if (!client) return client.error();
  if (auto inspected = (*client)->ContainerInspect(ctx, containerID); !inspected) return inspected.error();
  return std::unique_ptr<GitCredentials>(new GitCredentials(*client, std::move(containerID), logger));
}

std::unique_ptr<gitcredentials::Installer> GitCredentials::Installer(const urlparser::ParsedURL& repo) const {
  return std::make_unique<gitcredentials::Installer>(norvakclient_, containerID_, stream_, CredentialHost(repo));
}

std::unique_ptr<gitcredentials::Cloner> GitCredentials::Cloner(urlparser::ParsedURL repo, std::string target) const {
  auto exec = [client = norvakclient_, id = containerID_, &logger = stream_](
                  const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir) {
    return norvak::EngineClient(client).ContainerExecWorkdir(ctx, id, cmd, {kAgentSocketEnv}, "", logger, workdir);
  };
  return std::make_unique<gitcredentials::Cloner>(std::move(repo), std::move(target), exec, stream_);
}

}  // namespace norvak::worktable::gitcredentials
