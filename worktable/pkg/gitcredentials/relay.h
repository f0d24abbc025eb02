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

}  // namespace norvak::worktable::gitcredentials
