// The host's end of the clone container's credential relay: the relay program runs in the
// container under the engine's command line, its questions are answered here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/netconn/conn.h"
#include "worktable/pkg/gitcredentials/credentials.h"

namespace norvak::worktable::gitcredentials {

// `norvak exec -i <container> /bin/git-credential-norvak-server <mode>`.
std::vector<std::string> RelayCommand(const std::string& cli, const std::string& containerID, std::string_view mode);

class CredentialRelay {
 public:
  // Starts the relay program (argv) and returns once it said it is ready; its questions are
  // then answered until the context ends or the relay stops.
  static base::Result<std::unique_ptr<CredentialRelay>> Start(const base::Context& ctx, std::vector<std::string> argv,
                                                              std::string cloneHost, AnswerFunc answer);
  // Ends the relay program and its answering task.
  ~CredentialRelay();
  CredentialRelay(const CredentialRelay&) = delete;
  CredentialRelay& operator=(const CredentialRelay&) = delete;

 private:
  CredentialRelay() = default;

  base::CancelFunc cancel_;
  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<base::PipeFile> in_;
  std::unique_ptr<base::PipeFile> out_;
  base::Task task_;
};

// The SSH relay: the relay program's standard streams carry one connection of the host's
// agent, so that clone commands in the container reach the host's keys at their agent socket.
class SSHRelay {
 public:
  // Connects to the host's agent first (its failure is returned before anything starts), then
  // starts the relay program (argv).
  static base::Result<std::unique_ptr<SSHRelay>> Start(const base::Context& ctx, std::vector<std::string> argv);
  // Ends the relay program and both copying tasks.
  ~SSHRelay();
  SSHRelay(const SSHRelay&) = delete;
  SSHRelay& operator=(const SSHRelay&) = delete;

 private:
  SSHRelay() = default;

  base::CancelFunc cancel_;
  std::unique_ptr<netconn::FdConn> agent_;
  std::unique_ptr<base::Command> cmd_;
  std::shared_ptr<base::PipeFile> in_, out_;
  base::Task toRelay_, toAgent_;
};

}  // namespace norvak::worktable::gitcredentials
