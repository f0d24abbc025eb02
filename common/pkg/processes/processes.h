// The product's own processes on the host: listing them, waiting for them to end when the
// product quits, and the CPU time of the virtual machine's memory process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/system/system.h"

namespace norvak::processes {

// The Windows build (corehost's) or the Linux build (the VM's programs) of the package.
enum class Build { kWindows, kLinux };

// Image-name prefixes of the product's processes: the Windows build's end in ".exe" and
// begin with the WSL command.
const std::vector<std::string>& NorvakProcessNames(Build build = Build::kWindows);

struct PsOutput {
  std::string Name;
  int64_t Pid = 0;
  base::Duration Burnt{0};
  base::Duration Elapsed{0};
  std::string Data;
};
BOOST_DESCRIBE_STRUCT(PsOutput, (), (Name, Pid, Burnt, Elapsed, Data))

// Called for each product process: id, parent id (0 when unknown), name, executable path,
// command line ("" when unreadable) and average CPU use since start, in percent.
using ProcessVisitor = std::function<base::Error(uint32_t pid, uint32_t ppid, const std::string& name,
                                                 const std::string& exe, const std::string& cmdline, double cpu)>;

// The host process list; system::ListHostProcesses unless a test gives its own.
using ProcessSource = std::function<base::Result<std::vector<system::HostProcess>>()>;

// Visits every running product process; the visitor's errors are joined, none stops the walk.
base::Error ListNorvakProcesses(const ProcessVisitor& visitor, const ProcessSource& source = {},
                                Build build = Build::kWindows);
// Returns once no product process runs; fails when the context ends first. Kills nothing.
base::Error EnsureNorvakFinished(const base::Context& ctx, const ProcessSource& source = {});
// The virtual machine's memory process ("vmmem" before "vmmemWSL").
base::Result<PsOutput> CpuTimes();

// Whether p belongs to the product. On Windows a WSL command counts only when a product
// process started it or it addresses a product distribution: the user's own WSL sessions are
// not the product's. The Linux build knows no WSL command.
bool IsNorvakProcess(const system::HostProcess& p, const std::vector<system::HostProcess>& all,
                     Build build = Build::kWindows);

namespace detail {
// The moment that a WMI date-time (such as 20240131123456.123456+060) names.
base::Result<base::Time> win32DateTime(std::string_view text);
}  // namespace detail

}  // namespace norvak::processes
