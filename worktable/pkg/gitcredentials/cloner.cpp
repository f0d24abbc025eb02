#include "worktable/pkg/gitcredentials/cloner.h"

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::worktable::gitcredentials {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("gitcredentials");
  return l;
}

// The pull request's number: an address of its files ("42/files") names request 42.
base::Result<std::string> pullNumber(const std::string& pr) {
  size_t digits = 0;
  while (digits < pr.size() && pr[digits] >= '0' && pr[digits] <= '9') digits++;
  if (digits == 0) return base::Error::New(base::Sprintf("pull request %q is no number", pr));
  return pr.substr(0, digits);
}

constexpr const char* kOwner = "1000:1000";

std::vector<std::string> withBranch(std::vector<std::string> cmd, const urlparser::ParsedURL& url) {
  if (!url.GitRef.empty()) {
    cmd.push_back("--branch");
    cmd.push_back(url.GitRef);
  }
  return cmd;
}

// A command's end as the clone takes it: any status but 0 fails.
base::Error ended(const base::Result<int64_t>& status) {
  if (!status) return status.error();
  if (*status != 0) return base::Error::New(base::Sprintf("exit code %d", *status));
  log().Infof("exec exited with code %d", *status);
  return {};
}

}  // namespace

base::Result<int64_t> Cloner::exec(const base::Context& ctx, const std::vector<std::string>& cmd,
                                   const std::string& workdir) {
  log().Infof("run command: [%s]", base::Join(cmd, " "));
  return exec_(ctx, cmd, workdir);
}

base::Error Cloner::run(const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir) {
  return ended(exec(ctx, cmd, workdir));
}

// The last command of a clone also gives the files to the container's user when it succeeds:
// one command in the container fewer, each costing the engine a process of the runtime. The
// owner's failure has a status of its own, so that it is never taken for the clone's and
// retried over SSH or as a whole clone.
base::Error Cloner::runLast(const base::Context& ctx, const std::vector<std::string>& cmd, const std::string& workdir) {
  if (!ownerInLast_) return run(ctx, cmd, workdir);
  std::vector<std::string> both{"sh", "-c",
                                base::Sprintf("\"$@\" || exit; chown -R %s %s || exit %d", kOwner, kCodeFolder,
                                              kOwnerNotGivenStatus),
                                "sh"};
  both.insert(both.end(), cmd.begin(), cmd.end());
  auto status = exec(ctx, both, workdir);
  if (status && *status == kOwnerNotGivenStatus) {
    ownerGiven_ = base::Error::New(base::Sprintf("chown -R %s %s failed", kOwner, kCodeFolder));
    return {};
  }
  base::Error err = ended(status);
  if (!err) ownerGiven_ = base::Error{};
  return err;
}

// Addresses, folders and targets come after "--": none of them is ever read as an option.
base::Error Cloner::regularClone(const base::Context& ctx, const urlparser::ParsedURL& url) {
  auto cmd = withBranch({"git", "clone"}, url);
  cmd.insert(cmd.end(), {"--", url.RepoURL, target_});
  return runLast(ctx, cmd);
}

base::Error Cloner::cloneCommands(const base::Context& ctx, const urlparser::ParsedURL& url) {
  if (!url.PR.empty()) {
    auto number = pullNumber(url.PR);
    if (!number) return number.error();
    if (base::Error err = run(ctx, {"git", "clone", "--", url.RepoURL, target_})) return err;
    if (base::Error err = run(ctx, {"git", "fetch", "origin", "pull/" + *number + "/head:pr-" + *number}, target_)) {
      return err;
    }
    return runLast(ctx, {"git", "checkout", "pr-" + *number, "--"}, target_);
  }
  if (!url.SubDir.empty()) {
    auto cmd = withBranch({"git", "clone", "--depth", "1", "--sparse"}, url);
    cmd.insert(cmd.end(), {"--", url.RepoURL, target_});
    base::Error err = run(ctx, cmd);
    const bool cloned = !err;
    if (cloned) err = runLast(ctx, {"git", "sparse-checkout", "set", "--cone", "--", url.SubDir}, target_);
    if (!err) return {};
    log().Warnf("error during parse checkout %s ref: %s  subdirectory: %s error: %s\n Switch back to default clone method",
                url.RepoURL, url.GitRef, url.SubDir, err);
    // The partial clone, which only an empty folder takes, holds nothing but itself: it goes, so
    // that the full clone finds the folder empty again.
    if (cloned) run(ctx, {"rm", "-rf", "--", target_}).IgnoreError();  // the clone below says whether it mattered
  }
  return regularClone(ctx, url);
}

base::Error Cloner::Clone(const base::Context& ctx) {
  // A caller that may take the owner over answers only once the clone is done.
  ownerInLast_ = !leftToCaller_;
  if (base::Error err = cloneCommands(ctx, repoURL_)) {
    if (!repoURL_.IsHTTPURL()) {
      logger_.Log(base::Sprintf("Unable to clone the repository %s", repoURL_.RepoURL)).IgnoreError();
      return err;
    }
    logger_.Log("Failed clone with HTTP URL, retrying with SSH...").IgnoreError();  // the log only informs
    repoURL_ = repoURL_.IntoSSHURL();
    if (beforeSSHRetry_) beforeSSHRetry_();
    if (base::Error again = cloneCommands(ctx, repoURL_)) return again;
  }
  if (ownerGiven_) return *ownerGiven_;
  if (leftToCaller_ && leftToCaller_()) return {};
  return run(ctx, {"chown", "-R", kOwner, kCodeFolder});
}

}  // namespace norvak::worktable::gitcredentials
