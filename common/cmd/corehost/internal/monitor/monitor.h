// The monitor: corehost started without `run` starts itself again as the backend, copies the
// backend's output to its own and, time-stamped, to the log file "monitor", and ends with an
// exit code derived from how the backend ended.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/pkg/logger/writer.h"

namespace norvak::corehost::monitor {

// The time-stamped monitor log in `dir` ("failed to create log directory: ..." or
// "failed to open log file: ...").
base::Result<std::shared_ptr<logger::Writer>> openMonitorLog(const std::string& dir);

struct Options {
  // The host log folder.
  std::string logDir;
  // Where the backend's output is copied on the console.
  int stdoutFd = 1;
  int stderrFd = 2;
};

// Runs `program run args...` once. No error: the backend exited 0, or the monitor received
// SIGINT or SIGTERM (the backend is then killed). The backend's non-zero end is a
// base::ExitError.
base::Error runMonitor(const std::string& program, const std::vector<std::string>& args, const Options& options);

// The monitor's own exit code for runMonitor's result: 0, the backend's status (128 plus the
// signal's number when a signal ended it), or 1 for a failure of the monitor itself.
int ExitCode(const base::Error& err);

}  // namespace norvak::corehost::monitor
