// What Windows host the system runs on: disk space, memory, the Windows product and its
// language, and single processes as WMI reports them. On this machine the registry, WMI
// and the process list are served by stand-ins (the registry files, /proc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/describe.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/windows/wmi/wmi.h"

namespace norvak::system {

struct PlatformSpecific {
  bool IsWindowsHome = false;
};
BOOST_DESCRIBE_STRUCT(PlatformSpecific, (), (IsWindowsHome))

struct LanguageInfo {
  std::string Locale;
  std::string ShortName;
  uint32_t ActiveCodePage = 0;
};
BOOST_DESCRIBE_STRUCT(LanguageInfo, (), (Locale, ShortName, ActiveCodePage))

struct Version {
  std::string Major;
  std::string Minor;
  std::string Patch;
  // "M.m.p"; "M.m" when Patch is "0"; "M" when Minor and Patch are both "0".
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(Version, (), (Major, Minor, Patch))

struct OsInfo : PlatformSpecific {
  std::string Name;
  std::string ReleaseId;
  std::string BuildNumber;
  LanguageInfo Language;
  std::string BuildLabName;
  std::string Edition;
  system::Version Version;
  std::string Vendor;
  std::string VendorSuper;
  std::string DisplayVersion;
};
BOOST_DESCRIBE_STRUCT(OsInfo, (PlatformSpecific),
                      (Name, ReleaseId, BuildNumber, Language, BuildLabName, Edition, Version, Vendor, VendorSuper,
                       DisplayVersion))

// Physical memory in MiB.
struct Memory {
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
};
BOOST_DESCRIBE_STRUCT(Memory, (), (Total, Free, Used))

// The WMI row of a process, as the WMI client reads it.
using Win32_Process = windows::wmi::Win32_Process;

struct DiskUsage {
  std::string Path;
  uint64_t Free = 0;   // MiB available to the caller
  uint64_t Total = 0;  // MiB
};

base::Result<DiskUsage> GetDiskUsage(const std::string& path);
// Three zeros when the system cannot tell.
Memory MemoryInfo();
// Gathered once per process; later calls return the first call's record and error.
base::Result<OsInfo> GetSystemInfo();
// The first process whose name equals one of the names, names tried in order.
base::Result<Win32_Process> GetWin32_Process(const std::vector<std::string>& names);

class InfoGetter {
 public:
  virtual ~InfoGetter() = default;
  virtual base::Result<OsInfo> GetSystemInfo() = 0;
  virtual Memory MemoryInfo() = 0;
};
// The package's stateless implementation.
InfoGetter& DefaultInfoGetter();

// One host process as the host's process list gives it (the /proc stand-in).
struct HostProcess {
  uint32_t Pid = 0;
  uint32_t ParentPid = 0;
  std::string Name;        // the image name: the base name of the program as started
  std::string Executable;  // full path, "" when unreadable
  std::string CommandLine; // arguments joined by blanks, "" when unreadable
  uint64_t UserTime100ns = 0;
  uint64_t KernelTime100ns = 0;
  uint64_t WorkingSetSize = 0;
  base::Time Created;
};
base::Result<std::vector<HostProcess>> ListHostProcesses();

// The WMI date-time of a moment, in UTC ("+000").
std::string FormatWMIDateTime(base::Time t);

namespace detail {
// The gathering behind GetSystemInfo, run afresh on each call.
base::Result<OsInfo> GatherSystemInfo();
// Picks the row of GetWin32_Process from the query's rows.
base::Result<Win32_Process> SelectWin32Process(const std::vector<std::string>& names,
                                               const std::vector<Win32_Process>& rows);
// Language information from the locale lookup and the code page lookup.
LanguageInfo MakeLanguageInfo(const base::Result<std::string>& locale, const base::Result<uint32_t>& codePage);
}  // namespace detail

}  // namespace norvak::system
