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
  ssh_.reset();
  credential_.reset();
}

base::Error Installer::Install(const base::Context& ctx) {
  // Git's settings come with each clone command (GitSettingsEnv): no command of their own has to
  // run and end in the container before the relays start. The relays are commands of the
  // container started through the engine's API, with no command-line process on the way.
  base::Task credentialStart("credential relay start", [&] {
    log().Infof("Starting credential helper");
    auto relay = CredentialRelay::Start(ctx, ContainerRelay{client_, containerID_}, cloneHost_, HostGitAnswer());
    if (!relay) {
      log().Error("unable to start git credential helper", relay.error());
      return;
    }
    credential_ = std::move(*relay);
    log().Infof("Credential helper done");
  });
  base::Task sshStart("ssh relay start", [&] {
    log().Infof("Starting SSH proxy");
    auto relay = SSHRelay::Start(ctx, ContainerRelay{client_, containerID_});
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
  std::vector<std::string> env{kAgentSocketEnv};
  env.insert(env.end(), GitSettingsEnv().begin(), GitSettingsEnv().end());
  auto exec = [client = norvakclient_, id = containerID_, env = std::move(env), &logger = stream_](
                  const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir) {
    return norvak::EngineClient(client).ContainerExecWorkdir(ctx, id, cmd, env, "", logger, workdir);
  };
  return std::make_unique<gitcredentials::Cloner>(std::move(repo), std::move(target), exec, stream_);
}

}  // namespace norvak::worktable::gitcredentials
