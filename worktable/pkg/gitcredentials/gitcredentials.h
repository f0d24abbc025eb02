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
#include "base/task.h"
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
  // sshNow: the address is cloned over SSH from the start, so the SSH relay is installed with
  // the credential relay; otherwise only an SSH retry asks for it (StartSSH).
  Installer(engineclient::client::ClientPtr client, std::string containerID, progress::Logger& logger,
            std::string cloneHost, bool sshNow)
      : client_(std::move(client)), containerID_(std::move(containerID)), logger_(logger),
        cloneHost_(std::move(cloneHost)), sshNow_(sshNow) {}
  // Ends both relays.
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Starts the credential relay, and beside it the SSH relay when the address needs it from
  // the start, and returns once they are ready; without the SSH relay it returns at once and
  // the credential relay gets ready beside the clone (the container's helper waits for it).
  // A relay that cannot start is logged: a clone that needs none goes on without it. The
  // relays serve until the context ends or the installer goes.
  [[nodiscard]] base::Error Install(const base::Context& ctx);
  // Starts the SSH relay on Install's context, unless it was started: each relay is an exec
  // the engine starts, which an HTTP clone that succeeds never uses.
  void StartSSH();

 private:
  void startCredential(const base::Context& ctx);
  void startSSH(const base::Context& ctx);

  engineclient::client::ClientPtr client_;
  std::string containerID_;
  progress::Logger& logger_;
  std::string cloneHost_;
  bool sshNow_;
  base::Context ctx_;
  bool sshTried_ = false;
  base::Task credentialStart_;
  std::unique_ptr<CredentialRelay> credential_;
  std::unique_ptr<SSHRelay> ssh_;
};

class GitCredentials {
 public:
  // An engine client (NewNorvakClient) for the container. The container is not looked up: its
  // caller has just started it, and a container that went meanwhile fails the first command
  // all the same.
  static base::Result<std::unique_ptr<GitCredentials>> New(const base::Context& ctx, progress::Logger& logger,
                                                           std::string containerID);
  // The installer answers credential questions only for the host that repo is cloned from.
  std::unique_ptr<gitcredentials::Installer> Installer(const urlparser::ParsedURL& repo) const;
  // The clone of repo into target, each command run in the container through the engine API.
  // Given the installer, an SSH retry starts its SSH relay first.
  std::unique_ptr<gitcredentials::Cloner> Cloner(urlparser::ParsedURL repo, std::string target,
                                                 gitcredentials::Installer* relays = nullptr) const;

 private:
  GitCredentials(engineclient::client::ClientPtr client, std::string containerID, progress::Logger& logger)
      : norvakclient_(std::move(client)), containerID_(std::move(containerID)), stream_(logger) {}

  engineclient::client::ClientPtr norvakclient_;
  std::string containerID_;
  progress::Logger& stream_;
};

}  // namespace norvak::worktable::gitcredentials
