#include "common/cmd/corehost/internal/engines/wslengine/wslintegration/agent/wsldistroproxy/errors.h"

#include "base/strings.h"

extern char** environ;

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("wsldistroproxy", {});
  return h;
}

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger l = logger::Component("wsldistroproxy");
  return l;
}

std::unique_ptr<windows::wsl::wslexec::wslCommand> newWslCommand(const base::Context& ctx,
                                                                   std::vector<std::string> args) {
  auto cmd = std::make_unique<windows::wsl::wslexec::wslCommand>(ctx, "wsl.exe", std::move(args));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("WSL_UTF8=1");  // last, so that it wins over an inherited value
  cmd->Cmd.Env = std::move(env);
  return cmd;
}

std::string shellQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
