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
  return windows::wsl::wslexec::NewWSLCommand(ctx, std::move(args));
}

std::string shellQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
