// init, the VM's first process, in its two processes: PID 1, which prepares the root, starts
// the services process and reaps; and the services process, which mounts, sets the machine
// up, runs the task table and ends with the power-off. Every machine-wide change goes
// through the kernel interface, so that on the local VM nothing reaches this host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "osmason/pkg/init/pkg/telemetry/telemetry.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init {

// The program's entry; returns the exit status.
int Main(int argc, char** argv);

// Starts the services process: the program again, under argv0, with the argument "services".
// Returns the child's pid (-1 when it could not be forked).
pid_t StartServices(const char* argv0);

// Whether argv[0] selects the engine lifecycle server.
bool IsLifecycleServer(std::string_view argv0);
// Whether the arguments select the services process.
bool IsServicesProcess(const std::vector<std::string>& args);
// The WSL 2 mode test: "/mnt/host" exists.
bool InsideWSL2();

// The value of key in a NUL-separated command line.
using telemetry::FindValueInProcCmdline;
// 0 no request, 1 cgroup v1 requested, 2 cgroup v2 requested (from /proc/cmdline's text).
int UserRequestedCgroup(std::string_view cmdline);

struct Cgroup {
  std::string name;
  int hierarchy = 0;
  int num_cgroups = 0;
  bool enabled = false;
};
// The records of /proc/cgroups.
base::Result<std::vector<Cgroup>> ParseProcCgroups(std::string_view text);
// The controllers to mount as v1 hierarchies; empty for the unified (v2) layout.
std::vector<std::string> CgroupV1Controllers(const std::vector<Cgroup>& records, int requested);

// The permissions a device node gets: only the nodes meant for everyone are world-usable;
// no other node is ever made world-writable.
mode_t DeviceMode(std::string_view path_under_dev);

// Writes value to /proc/<pid>/oom_score_adj (pid 0: this process).
base::Error SetOomScoreAdjustment(int pid, const std::string& value);
// Whether the kernel has IPv6 (evaluated once).
bool IPv6Supported();

// The services process's body: mounts and set-up, then the task table until ctx ends.
base::Error RunServices(const base::Context& ctx, const base::CancelCauseFunc& cancel);

}  // namespace norvak::osmason::init
