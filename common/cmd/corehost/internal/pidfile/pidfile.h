// Records of the long-running children corehost starts, one small JSON file each in the tasks
// folder, and the clean-up at start of the children that an earlier corehost left running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::corehost::pidfile {

struct PidFile {
  int Pid = 0;
  // The started program's full path.
  std::string Command;
  // Which process of that pid it was: the boot and the start time in clock ticks. Records
  // written by others may lack it; they are then judged by their program alone.
  std::string Started;

  // Replaces the record's file in the tasks folder.
  base::Error Write() const;
  // Removes it; a file already gone is no error.
  base::Error Delete() const;
};
BOOST_DESCRIBE_STRUCT(PidFile, (), (Pid, Command, Started))
NORVAK_TAGS(PidFile, {"Started", R"(json:"Started,omitempty")"})

// The record of a child just started, with its identity read now.
PidFile New(pid_t pid, std::string command);

// Kills every recorded process that still is the recorded one; the error of the last record
// whose process could not be looked up or killed.
base::Error ShutdownLeakedProcesses();

namespace detail {
// A record file's content.
base::Result<PidFile> parseRecord(std::string_view data);
// "<boot id>/<start ticks>" of a running pid; an error once it is gone.
base::Result<std::string> processIdentity(pid_t pid);
// The records of a folder whose processes still run their program; stale records are removed.
base::Result<std::vector<PidFile>> getLeakedProcesses(const std::string& folder);
}  // namespace detail

}  // namespace norvak::corehost::pidfile
