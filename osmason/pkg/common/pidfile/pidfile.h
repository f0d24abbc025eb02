// Pid files of the programs in WSL distributions, and signals to the process one names.
//
// A pid file outlives its process when the process dies without clean-up (a fatal exit, a
// kill), and the pid it holds may since belong to any other process. So a pid read from one is
// only signalled while that process still runs the program that wrote the file; otherwise the
// process the file meant counts as gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace norvak::osmason::common::pidfile {

// The pid in decimal, without a line feed, mode 0644, put in place whole.
base::Error Write(std::string_view path, pid_t pid);

// The whole text as a decimal pid, as Go's strconv.Atoi reads it (nothing trimmed:
// "strconv.Atoi: parsing %q: invalid syntax").
base::Result<pid_t> Parse(std::string_view text);

// Whether pid is a running process of the program at exe (the same file); empty exe: this
// process's own program. A pid that names no single process (0 or below) runs nothing.
bool Runs(pid_t pid, std::string_view exe = {});

// Sends sig to pid while Runs(pid, exe); false, with nothing sent, when the process is gone.
// The signal reaches the very process that was checked, even if it ends and its pid is
// reused meanwhile.
base::Result<bool> Signal(pid_t pid, int sig, std::string_view exe = {});

}  // namespace norvak::osmason::common::pidfile
