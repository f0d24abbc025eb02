// Host programs run by name, bound to the caller's context, their output returned. Arguments
// go to the program as they are: no shell reads them.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace norvak::worktable::shellout {

// The standard output. A failure reads "error while executing 'prog args' : cause: output",
// the output being the standard output and, when the program failed and wrote to its standard
// error, a line of thirteen "-" and that standard error.
base::Result<std::string> ExecWithContextInDir(const base::Context& ctx, const std::string& dir,
                                               const std::string& program, const std::vector<std::string>& args);
// The same, the failure carrying the standard output alone.
base::Result<std::string> ExecWithContextInDirStdout(const base::Context& ctx, const std::string& dir,
                                                     const std::string& program, const std::vector<std::string>& args);
// Standard output and error together, in the order written; the failure carries them too.
base::Result<std::string> CombinedExecWithContextInDir(const base::Context& ctx, const std::string& dir,
                                                       const std::string& program,
                                                       const std::vector<std::string>& args);

}  // namespace norvak::worktable::shellout
