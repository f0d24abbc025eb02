// Child commands of corehost: they must not inherit the engine address or the proxies that
// corehost itself runs with, and they must find the command-line interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"

namespace norvak::corehost::exec {

// A command for program and args with the child environment below; the error of locating the
// command-line interface when it cannot be found.
base::Result<std::unique_ptr<base::Command>> Command(const std::string& program, const std::vector<std::string>& args);
// The same, bound to ctx as base::Command binds it.
base::Result<std::unique_ptr<base::Command>> Command(const base::Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args);

// env without NORVAK_HOST and the proxy variables, its PATH entry extended by cliDir.
// "PATH=" is matched as written: other spellings pass unchanged.
std::vector<std::string> childEnvironment(const std::vector<std::string>& env, const std::string& cliDir);

}  // namespace norvak::corehost::exec
