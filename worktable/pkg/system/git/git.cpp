#include "worktable/pkg/system/git/git.h"

#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"
#include "platform/registry.h"
#include "worktable/pkg/shellout/shellout.h"
#include "worktable/pkg/wsl/wsl.h"

namespace norvak::worktable::git {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("git");
  return l;
}

bool inWSL(const base::Context& ctx) {
  auto out = shellout::ExecWithContextInDir(ctx, "", "wsl", {"command", "-v", "git"});
  if (!out) {
    log().Warnf("git not found in WSL default distro: %s", out.error());
    return false;
  }
  std::string_view path = *out;
  if (base::HasSuffix(path, "\n")) path.remove_suffix(1);
  log().Infof("git found in default WSL default distro at path %s", path);
  return true;
}

bool gitBash(const base::Context& ctx) {
  std::string program = GitForWindows();
  if (program.empty()) {
    log().Warnf("git bash not found: %s", "no installation");
    return false;
  }
  auto out = shellout::ExecWithContextInDir(ctx, "", program, {"--version"});
  if (!out) return false;
  log().Infof("a version of git bash was found %s", *out);
  return true;
}

}  // namespace

std::string GitForWindows() {
  auto key = platform::OpenKey(platform::RegistryRoot::LocalMachine, R"(SOFTWARE\GitForWindows)");
  if (!key.ok()) {
    log().Warnf("git bash key not found %s", key.error());
    return "";
  }
  auto folder = key->GetStringValue("LibexecPath");
  key->Close().IgnoreError();  // read only: nothing to lose
  if (!folder.ok()) {
    log().Warnf("git bash install path not found %s", folder.error());
    return "";
  }
  return platform::Join(*folder, "git.exe");
}

bool IsPresent(const base::Context& ctx) {
  if (wsl::IsDefaultWSLDistroRunning(ctx) ? inWSL(ctx) : gitBash(ctx)) return true;
  if (!base::LookPath("git").ok()) {
    log().Warn("\"git\" command not found");
    return false;
  }
  auto version = shellout::ExecWithContextInDir(ctx, "", "git", {"--version"});
  if (!version) {
    log().Warnf("%v", version.error());
    return false;
  }
  return true;
}

std::string CredentialProgram(const base::Context& ctx) {
  if (!wsl::IsDefaultWSLDistroRunning(ctx)) {
    if (std::string program = GitForWindows(); !program.empty()) return program;
  }
  return "git";
}

}  // namespace norvak::worktable::git
