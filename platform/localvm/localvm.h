// The local VM: on this machine the product's Linux VM is a set of new namespaces (mount,
// PID, network, UTS, IPC, cgroup) over a root of its own, with the VM's init as PID 1.
//
// The root is an overlay: its lower layer is read-only (this machine's "/" stands for the
// VM image; a distribution's folder in WSL 2 mode), its writes land in the VM's own upper
// folder. The VM gets its own tmpfs /dev holding only the nodes it needs, its own /run,
// /tmp and /var/lib/cni (the lower layer is this machine's live root: without them the VM
// would inherit the host's leases and run state), the cgroup hierarchies grouped as the
// host groups them, the VM folder of Hyper-V socket stand-ins, a data folder and the
// folder of the VM's own programs. The VM reaches no program through a path of this
// machine's tree that it does not share: its init and the programs it starts come from the
// lower layer or from the programs folder.
//
// The VM's cgroups sit under the launcher's own cgroups of every hierarchy, so outer limits
// hold; the VM is their cgroup-namespace root. Power-off is the PID namespace ending (the
// kernel reports a reboot(2) power-off of a namespace's init as SIGINT, a restart as
// SIGHUP). Nothing here touches the host's disks, swap, sysctls, clock or /run/netns: the
// VM's /proc/sys is read-only but for its own network namespace's part, and no process of
// the VM (nor one entered into it) keeps the capabilities to set the clock or load modules.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::platform::localvm {

// Where the VM folder of socket stand-ins appears inside the VM (NORVAK_VM_DIR of every
// program in the VM points there, so that common/pkg/hvsock meets the host on it).
inline constexpr const char* kVMSocketDir = "/run/vsock";

// Where the VM's own programs are, as the VM image holds them: programs in bin/, the shared
// libraries they load in lib/.
inline constexpr const char* kVMProgramsDir = "/opt/norvak";

struct Config {
  // Names the VM's cgroups ("norvak-vm-<Name>") and, unless Hostname is set, its host name.
  std::string Name;
  // The VM's own folder: "upper" and "work" of the overlay and "root", its mount point.
  std::string StateDir;
  // The read-only lower layer.
  std::string LowerDir = "/";
  // LowerDir is the root itself, written in place, as a WSL distribution's own disk is: no
  // overlay, and "upper" stays empty. Programs that keep their own overlays in the root (a
  // container engine's storage) need a root that is not itself an overlay.
  bool WritableLower = false;
  // Host folder of the Unix sockets standing in for Hyper-V sockets, bound at kVMSocketDir.
  std::string SocketDir;
  // Host folder bound read-write at DataMountPoint (the VM's data disk); empty: none.
  std::string DataDir;
  std::string DataMountPoint = "/var/lib/norvak-data";
  // Host folders bound (with what is mounted below them) at absolute paths of the VM, in
  // order; missing mount points are made in the VM's root.
  struct Bind {
    std::string Source, Target;
  };
  std::vector<Bind> Binds;
  // Host folder of the VM's own programs, bound read-only at kVMProgramsDir; empty: none.
  std::string ProgramsDir;
  // The VM's init, a path in the VM's tree, and its arguments (argv[0] is InitPath). Empty:
  // a minimal PID 1 that only reaps orphans (a distribution's VM, where commands are entered
  // from outside).
  std::string InitPath;
  std::vector<std::string> InitArgs;
  // Init's environment; NORVAK_VM_DIR is added.
  std::vector<std::string> Env;
  std::string Hostname;
  // The kernel command line the VM's /proc/cmdline reads (a VM booted by its hypervisor gets
  // its own); empty: this machine's.
  std::string KernelCommandLine;
  // Keep the upper layer when the VM is cleaned up (a distribution's files persist).
  bool KeepUpper = false;
  // Kill the VM when the thread that launched it ends (set by single-threaded keepers).
  bool KillWithLauncher = false;
};

// How the VM ended.
struct Ending {
  enum class Kind { PowerOff, Reboot, Exited, Signalled, Killed };
  Kind kind = Kind::Exited;
  int code = 0;  // exit status, or the signal
  // "power-off", "reboot", "exit status 3", "signal 11", "killed".
  std::string String() const;
};

// One cgroup hierarchy of this machine as the launcher sees it.
struct Hierarchy {
  std::string Name;     // the mount's folder name under /sys/fs/cgroup ("cpu", "systemd", "unified")
  std::string Options;  // mount options for the VM ("cpu", "none,name=systemd"); empty for v2
  bool V2 = false;
  std::string Dir;      // the launcher's own cgroup folder in it
};

// The hierarchies of this process: every v1 hierarchy and the unified one.
base::Result<std::vector<Hierarchy>> OwnHierarchies();

// Removes a cgroup folder and its descendants, leaf first. Missing folders are no error.
base::Error RemoveCgroupTree(const std::string& dir);

// Processes in a cgroup folder or its descendants.
std::vector<pid_t> CgroupProcesses(const std::string& dir);

class VM {
 public:
  static base::Result<std::unique_ptr<VM>> Launch(Config config);
  // Kills the VM when it still runs and cleans up; errors are logged to nobody.
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // The host pid of the VM's PID 1.
  pid_t Pid() const { return pid_; }
  const Config& config() const { return config_; }
  // The VM's cgroup folder in each hierarchy.
  const std::vector<std::string>& CgroupDirs() const { return cgroup_dirs_; }
  std::string FreezerDir() const;

  // Waits until the PID namespace has ended (power-off, init's end, a kill) or ctx ends.
  base::Result<Ending> Wait(const base::Context& ctx);
  // The ending when the VM has ended, without waiting.
  std::optional<Ending> Ended();

  // Freezes every process of the VM; returns once the freezer reports FROZEN.
  base::Error Pause(const base::Context& ctx);
  base::Error Unpause();

  // Thaws (a SIGKILL to a frozen VM stays pending), kills PID 1 and waits for the end of
  // every process in the VM's cgroups.
  base::Error Kill(const base::Context& ctx);
  // After the end: removes the VM's cgroups (leaf first), the stale sockets of the VM
  // folder, the overlay's work folder and mount point (and the upper layer unless kept).
  // Joins the failures of its independent steps.
  base::Error Cleanup();

 private:
  VM() = default;
  base::Result<Ending> Reap(bool block);

  Config config_;
  std::vector<Hierarchy> hierarchies_;
  std::vector<std::string> cgroup_dirs_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::mutex mu_;
  std::optional<Ending> ending_;
  bool killed_ = false;
  bool cleaned_ = false;
};

// Joins the calling process to a running VM: its cgroups, then its cgroup, IPC, UTS,
// network, PID and mount namespaces (root and working folder become the VM's "/").
// Only a single-threaded process can change its mount namespace; the PID namespace applies
// to the children it forks afterwards.
base::Error Enter(pid_t pid1, const std::vector<std::string>& cgroup_dirs);

// Removes the Unix sockets of a folder that no one listens on any more.
base::Error RemoveStaleSockets(const std::string& dir);

}  // namespace norvak::platform::localvm
