#include "worktable/pkg/gitcredentials/gitcredentials.h"

#include "base/context.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "worktable/pkg/norvak/norvak.h"

namespace norvak::worktable::gitcredentials {

namespace {


logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("gitcredentials");
  return l;
}

}  // namespace

Installer::~Installer() {
  credentialStart_.Join();
  ssh_.reset();
  credential_.reset();
}

base::Error Installer::Install(const base::Context& ctx) {
  // Git's settings come with each clone command (GitSettingsEnv): no command of their own has to
  // run and end in the container before the relays start. The relays are commands of the
  // container started through the engine's API, with no command-line process on the way.
  ctx_ = ctx;
  if (!sshNow_) {
    // Nothing asks the relay before the clone's first answer from its server, and the
    // container's helper waits for the relay's socket: the relay's start runs beside the clone.
    credentialStart_ = base::Task("credential relay start", [this] { startCredential(ctx_); });
    return {};
  }
  sshTried_ = true;
  base::Task credentialStart("credential relay start", [&] { startCredential(ctx); });
  base::Task sshStart("ssh relay start", [&] { startSSH(ctx); });
  credentialStart.Join();
  sshStart.Join();
  return {};
}

void Installer::StartSSH() {
  if (sshTried_) return;
  sshTried_ = true;
  startSSH(ctx_);
}

void Installer::startCredential(const base::Context& ctx) {
  log().Infof("Starting credential helper");
  auto relay = CredentialRelay::Start(ctx, ContainerRelay{client_, containerID_}, cloneHost_, HostGitAnswer());
  if (!relay) {
    log().Error("unable to start git credential helper", relay.error());
    return;
  }
  credential_ = std::move(*relay);
  log().Infof("Credential helper done");
}

void Installer::startSSH(const base::Context& ctx) {
  log().Infof("Starting SSH proxy");
  auto relay = SSHRelay::Start(ctx, ContainerRelay{client_, containerID_});
  if (!relay) {
    log().Error("unable to start ssh helper", relay.error());
    return;
  }
  ssh_ = std::move(*relay);
  log().Infof("SSH started");
}

const std::vector<std::string>& GitSettingsEnv() {
  static const std::vector<std::string> settings{
      "GIT_CONFIG_COUNT=2",
      "GIT_CONFIG_KEY_0=credential.helper",
      std::string("GIT_CONFIG_VALUE_0=") + kHelperName,
      "GIT_CONFIG_KEY_1=safe.directory",
      std::string("GIT_CONFIG_VALUE_1=") + kCodeFolder,
  };
  return settings;
}

base::Result<std::unique_ptr<GitCredentials>> GitCredentials::New(const base::Context&, progress::Logger& logger,
                                                                  std::string containerID) {
  auto client = norvak::NewNorvakClient();
  if (!client) return client.error();
  return std::unique_ptr<GitCredentials>(new GitCredentials(*client, std::move(containerID), logger));
}

std::unique_ptr<gitcredentials::Installer> GitCredentials::Installer(const urlparser::ParsedURL& repo) const {
  return std::make_unique<gitcredentials::Installer>(norvakclient_, containerID_, stream_, CredentialHost(repo),
                                                     !repo.IsHTTPURL());
}

std::unique_ptr<gitcredentials::Cloner> GitCredentials::Cloner(urlparser::ParsedURL repo, std::string target,
                                                               gitcredentials::Installer* relays) const {
  std::vector<std::string> env{kAgentSocketEnv};
  env.insert(env.end(), GitSettingsEnv().begin(), GitSettingsEnv().end());
  auto exec = [client = norvakclient_, id = containerID_, env = std::move(env), &logger = stream_](
                  const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir) {
    return norvak::EngineClient(client).ContainerExecStatus(ctx, id, cmd, env, "", logger, workdir);
  };
  auto cloner = std::make_unique<gitcredentials::Cloner>(std::move(repo), std::move(target), exec, stream_);
  if (relays) cloner->BeforeSSHRetry([relays] { relays->StartSSH(); });
  return cloner;
}

}  // namespace norvak::worktable::gitcredentials
