// The clone commands of a development environment, run one by one in its clone container:
// chosen by the parsed address (pull request, sub-folder or the whole repository), with a
// second attempt over SSH when an HTTP clone fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "worktable/pkg/progress/progress.h"
#include "worktable/pkg/urlparser/urlparser.h"

namespace norvak::worktable::gitcredentials {

// Where the environment's code is mounted in the clone container.
inline constexpr const char* kCodeFolder = "/com.norvak.devenvironments.code";
// The agent socket every clone command is given.
inline constexpr const char* kAgentSocketEnv = "SSH_AUTH_SOCK=/tmp/norvak-ssh.sock";

// Runs one command in the clone container (in `workdir`, or its own folder when empty), its
// output going to the environment's log; the result is the command's exit status.
using ExecFunc = std::function<base::Result<int64_t>(const base::Context& ctx, const std::vector<std::string>& cmd,
                                                     const std::string& workdir)>;

// The status with which a clone's last command says that it succeeded and the files' new owner
// did not take: beyond any status of Git's own (0, 1, 128, 129) or of an end by a signal (128
// and the signal's number, at most 64), so it is never a clone's failure.
inline constexpr int64_t kOwnerNotGivenStatus = 250;

class Cloner {
 public:
  Cloner(urlparser::ParsedURL repoURL, std::string target, ExecFunc exec, progress::Logger& logger)
      : repoURL_(std::move(repoURL)), target_(std::move(target)), exec_(std::move(exec)), logger_(logger) {}

  // Clones (retrying an HTTP address over SSH) into the folder made safe for Git, and gives
  // the files to the container's user.
  [[nodiscard]] base::Error Clone(const base::Context& ctx);

  // Asked once the clone has succeeded: when it answers true, the caller gives the files to the
  // container's user in a command of its own that runs anyway, and the clone does not.
  void LeaveOwnership(std::function<bool()> leftToCaller) { leftToCaller_ = std::move(leftToCaller); }
  // Runs before the clone is retried over SSH: what the SSH form needs is set up only then.
  void BeforeSSHRetry(std::function<void()> prepare) { beforeSSHRetry_ = std::move(prepare); }

 private:
  base::Result<int64_t> exec(const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir);
  base::Error run(const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir = "");
  base::Error runLast(const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir = "");
  base::Error cloneCommands(const base::Context& ctx, const urlparser::ParsedURL& url);
  base::Error regularClone(const base::Context& ctx, const urlparser::ParsedURL& url);

  urlparser::ParsedURL repoURL_;
  std::string target_;
  ExecFunc exec_;
  progress::Logger& logger_;
  std::function<bool()> leftToCaller_;
  std::function<void()> beforeSSHRetry_;
  // Whether the owner is given by the clone's last command, and how that went once it ran.
  bool ownerInLast_ = false;
  std::optional<base::Error> ownerGiven_;
};

}  // namespace norvak::worktable::gitcredentials
