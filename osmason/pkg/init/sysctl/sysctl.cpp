/*
 * Writes the kernel parameters and loads the system's modules for the services process. Apply goes
 * through the vital table and then the other one, turning each file path into a sysctl key for the
 * kernel interface. LoadKernelModules first settles the cases with nothing to load, signalling
 * readiness at once where that applies, and otherwise returns a run function that loads the
 * modules in order and signals as it goes.
 */
#include "osmason/pkg/init/sysctl/sysctl.h"

#include <unistd.h>

#include "base/format.h"
#include "base/process.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::sysctl {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("sysctl"));
  return *log;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

base::Error RunProgram(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  base::Command cmd(ctx, program, args);
  return cmd.Run();
}

}  // namespace

// The map is sorted by path, so Apply writes fs before kernel, net and vm, whatever the order
// here. The port range holds a tab between its two numbers.
KernelConfig VitalKernelConfig(bool insideWSL2) {
  KernelConfig c = {
      {"/proc/sys/net/ipv4/ip_forward", "1"},
      {"/proc/sys/kernel/pid_max", "99999"},
      {"/proc/sys/fs/inotify/max_user_watches", "1048576"},
      {"/proc/sys/fs/inotify/max_user_instances", "8192"},
      {"/proc/sys/kernel/keys/maxkeys", "10000"},
      {"/proc/sys/kernel/keys/maxbytes", "700000"},
      {"/proc/sys/vm/max_map_count", "262144"},
      {"/proc/sys/fs/protected_symlinks", "1"},
      {"/proc/sys/fs/protected_hardlinks", "1"},
  };
  if (!insideWSL2) c["/proc/sys/net/ipv4/ip_local_port_range"] = "55000\t65535";
  return c;
}

KernelConfig OtherKernelConfig() {
  return {
      {"/proc/sys/net/ipv6/conf/all/forwarding", "1"}, {"/proc/sys/vm/overcommit_memory", "1"},
      {"/proc/sys/vm/stat_interval", "30"},            {"/proc/sys/vm/dirty_writeback_centisecs", "1500"},
      {"/proc/sys/vm/compaction_proactiveness", "0"},  {"/proc/sys/vm/watermark_boost_factor", "0"},
      {"/proc/sys/vm/page-cluster", "2"},
  };
}

// The prefix is 10 characters long, so "/proc/sys/vm/page-cluster" becomes "vm/page-cluster" and
// then "vm.page-cluster". A path without the prefix only has its slashes replaced.
std::string SysctlKey(const std::string& file) {
  std::string key = file.starts_with("/proc/sys/") ? file.substr(10) : file;
  for (char& c : key) {
    if (c == '/') c = '.';
  }
  return key;
}

// The first vital failure returns at once, so later vital parameters and the whole other table
// stay unwritten. If kernel/pid_max fails, the fs and kernel/keys values are already set and the
// net and vm ones are not.
base::Error Apply(platform::kernel::Kernel& k, bool insideWSL2) {
  for (const auto& [file, value] : VitalKernelConfig(insideWSL2)) {
    auto err = k.WriteSysctl(SysctlKey(file), value);
    // A refused parameter is this host's, not the VM's: the kernel interface said why.
    if (err && !base::Is(err, platform::kernel::ErrRefused)) {
      return base::Errorf("setting %s to %s: %w", file, value, err);
    }
  }
  for (const auto& [file, value] : OtherKernelConfig()) {
    auto err = k.WriteSysctl(SysctlKey(file), value);
    if (err && !base::Is(err, platform::kernel::ErrRefused)) Log().Warnf("setting %s to %s: %v", file, value, err);
  }
  return {};
}

services::InitResult LoadKernelModules(platform::kernel::Kernel& k, bool insideWSL2, ModuleEvents events,
                                       ModuleEnv env) {
  if (insideWSL2) {
    events.fakeownerLoaded();
    events.selfownerLoaded();
    return {};
  }
  if (k.Local()) {
    // The local VM runs on this host's kernel, which has none of the system's modules and
    // must not get them: what waits for them goes on without.
    if (auto err = k.LoadModules({"tun"}); err && !base::Is(err, platform::kernel::ErrRefused)) {
      Log().Warnf("loading tun: %v", err);
    }
    Log().Info("the local VM's kernel is this host's: the system's modules are not loaded");
    events.fakeownerLoaded();
    events.selfownerLoaded();
    return {};
  }
  if (Exists(env.sysModule + "/fakeowner")) {
    events.fakeownerLoaded();
    Log().Info("Skipping statically loaded modules");
    // Built in together: selfowner is there when the kernel says so.
    if (Exists(env.sysModule + "/selfowner")) events.selfownerLoaded();
    return {};
  }
  // With this file present nothing is loaded and neither event is signalled.
  if (Exists(env.procReset)) return {};
  // The default must be filled in before the lambda below copies env; the copy is what runs later.
  if (!env.run) env.run = RunProgram;
  return {[events, env](const base::Context& ctx) -> base::Error {
            auto log = Log().WithField("component", "modules");
            if (!Exists(env.devTun)) {
              if (auto err = env.run(ctx, "/sbin/modprobe", {"tun"})) log.Warn("loading tun: " + err.Message());
            }
            // A module's readiness is signalled right after its own load, so its waiters need not
            // wait for the rest. A failure ends the loop: if grpcfuse fails, fakeowner has been
            // signalled, while selfowner is neither loaded nor signalled. A failed tun above is
            // only logged.
            for (const auto& name : kModules) {
              std::string path = base::Sprintf("%s/%s.ko", env.modulesDir, name);
              log.Infof("loading %s", path);
              if (auto err = env.run(ctx, "/sbin/insmod", {path})) return base::Errorf("loading %s: %w", path, err);
              if (name == "fakeowner") events.fakeownerLoaded();
              if (name == "selfowner") events.selfownerLoaded();
            }
            return {};
          },
          {}};
}

}  // namespace norvak::osmason::init::sysctl
