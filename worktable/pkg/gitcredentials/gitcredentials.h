// A clone container's Git credentials: Git in the container is told to ask the relay, the
// relays are started, and the clone commands run in the container with the host's credentials
// and keys answering from the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engineclient/client/client.h"
#include "worktable/pkg/gitcredentials/cloner.h"
#include "worktable/pkg/gitcredentials/relay.h"
#include "worktable/pkg/progress/progress.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace norvak::worktable::gitcredentials {

// Git's credential helper name set in the container; Git runs "git-credential-norvak".
inline constexpr const char* kHelperName = "norvak";

// Git's settings for the clone commands, given in each one's environment as command-line
// settings (which Git trusts as it trusts the user's own): the relay as the credential helper,
// and the code folder safe for Git whoever owns it.
const std::vector<std::string>& GitSettingsEnv();

class Installer {
 public:
  Installer(engineclient::client::ClientPtr client, std::string containerID, progress::Logger& logger,
            std::string cloneHost)
      : client_(std::move(client)), containerID_(std::move(containerID)), logger_(logger),
        cloneHost_(std::move(cloneHost)) {}
  // Ends both relays.
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Starts the credential and SSH relays side by side. A relay that cannot start is logged: a
  // clone that needs none goes on without it. The relays serve until the context ends or the
  // installer goes.
  [[nodiscard]] base::Error Install(const base::Context& ctx);

 private:

  engineclient::client::ClientPtr client_;
  std::string containerID_;
  progress::Logger& logger_;
  std::string cloneHost_;
  std::unique_ptr<CredentialRelay> credential_;
  std::unique_ptr<SSHRelay> ssh_;
};

class GitCredentials {
 public:
  // An engine client (NewNorvakClient) and the container, which must exist.
  static base::Result<std::unique_ptr<GitCredentials>> New(const base::Context& ctx, progress::Logger& logger,
                                                           std::string containerID);
  // The installer answers credential questions only for the host that repo is cloned from.
  std::unique_ptr<gitcredentials::Installer> Installer(const urlparser::ParsedURL& repo) const;
  // The clone of repo into target, each command run in the container through the engine API.
  std::unique_ptr<gitcredentials::Cloner> Cloner(urlparser::ParsedURL repo, std::string target) const;

 private:
  GitCredentials(engineclient::client::ClientPtr client, std::string containerID, progress::Logger& logger)
      : norvakclient_(std::move(client)), containerID_(std::move(containerID)), stream_(logger) {}

  engineclient::client::ClientPtr norvakclient_;
  std::string containerID_;
  progress::Logger& stream_;
};

}  // namespace norvak::worktable::gitcredentials
