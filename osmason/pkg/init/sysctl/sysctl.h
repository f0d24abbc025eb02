// The VM kernel's set-up: its parameters under /proc/sys and the system's own kernel
// modules. Every change goes through the kernel interface, which on the local VM refuses
// what belongs to this whole host; a refusal is skipped, never a failure.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/services/services.h"
#include "platform/kernel/kernel.h"

namespace norvak::osmason::init::sysctl {

// File under /proc/sys -> the value written, exactly, with no line end.
using KernelConfig = std::map<std::string, std::string>;

KernelConfig VitalKernelConfig(bool insideWSL2);
KernelConfig OtherKernelConfig();

// "/proc/sys/net/ipv4/ip_forward" -> "net.ipv4.ip_forward".
std::string SysctlKey(const std::string& file);

// Writes the vital table (the first failure ends with "setting %s to %s: %w") and then the
// other table (failures only logged).
base::Error Apply(platform::kernel::Kernel& k, bool insideWSL2);

// The modules of the system, in load order, each "/lib/modules/<name>.ko".
inline const std::vector<std::string> kModules = {"fakeowner", "grpcfuse", "rosetta", "selfowner", "shiftfs"};

// Where the module loader looks and how it runs a program (tests move both).
struct ModuleEnv {
  std::string sysModule = "/sys/module";
  std::string procReset = "/proc/.reset";
  std::string devTun = "/dev/net/tun";
  std::string modulesDir = "/lib/modules";
  std::function<base::Error(const base::Context&, const std::string& program, const std::vector<std::string>& args)>
      run;
};

// The readiness the loader reports.
struct ModuleEvents {
  std::function<void()> fakeownerLoaded, selfownerLoaded;
};

// The initialiser of "kernel modules": no run function when nothing is to be loaded.
services::InitResult LoadKernelModules(platform::kernel::Kernel& k, bool insideWSL2, ModuleEvents events,
                                       ModuleEnv env = {});

}  // namespace norvak::osmason::init::sysctl
