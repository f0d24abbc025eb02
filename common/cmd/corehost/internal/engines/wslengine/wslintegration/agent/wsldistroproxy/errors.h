// What the package's files share: its error helper, its logger and the wsl.exe command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"

namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy {

const errordef::Helper& errs();
const logger::ComponentLogger& Log();

// wsl.exe from the search path with args, bound to ctx, WSL_UTF8=1 added to the environment.
std::unique_ptr<windows::wsl::wslexec::wslCommand> newWslCommand(const base::Context& ctx, std::vector<std::string> args);

// s quoted for the POSIX shell: in single quotes, an embedded one written as '\''.
std::string shellQuote(std::string_view s);

}  // namespace norvak::corehost::engines::wslengine::wslintegration::agent::wsldistroproxy
