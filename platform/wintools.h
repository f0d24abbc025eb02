// The Windows tools and PowerShell queries that diagnostics run, as this machine answers
// them: each maps to the nearest fact of the host (ps for tasklist, ip and ss for ipconfig
// and netstat, /proc for performance counters and WMI records, an empty list for the event
// log, a file's mode and owner for access lists) or is reported as not present here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace norvak::platform {

struct HostCommand {
  std::string program;
  std::vector<std::string> args;
};

// The command to run for program with args. A program that is not a Windows tool runs as
// it is; a Windows tool or query without a stand-in here fails with a "not present" error.
base::Result<HostCommand> HostCommandFor(std::string_view program, const std::vector<std::string>& args);

// The PowerShell arguments that run script as one block: "-NoProfile", "-Command", "&{",
// script, "}".
std::vector<std::string> PowerShellArgs(std::string_view script);

}  // namespace norvak::platform

namespace norvak::platform {

// A pipe's security descriptor as SDDL text: the socket's owner and group as Unix SIDs
// (S-1-22-1-<uid>, S-1-22-2-<gid>) and one allow entry per class the mode admits. Opens the
// pipe first, as a client would, so a pipe nobody serves fails; a busy pipe is retried
// until ctx ends.
base::Result<std::string> PipeSecurityDescriptor(const base::Context& ctx, std::string_view pipe_path);

}  // namespace norvak::platform
