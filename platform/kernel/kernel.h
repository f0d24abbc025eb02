// The one door through which init changes the machine as a whole: power, mounts, swap,
// kernel parameters, modules, the clock, emulator registration, device nodes and eBPF
// attachments.
//
// On a real VM these changes are the VM's own. On the local VM the "machine" is a set of
// namespaces on this very host, and many of the same calls would change the host itself;
// there the kernel interface refuses them, logs why, and returns ErrRefused, so that the
// code above is written once, as for the real VM.
//
// Which one a process gets is decided explicitly: the local VM's launcher sets
// NORVAK_LOCAL_VM=1; a real VM's image carries the marker file /etc/norvak-desktop-vm.
// With neither, the process is treated as the local VM, the form that can do no harm.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace norvak::platform::kernel {

// Returned (wrapped with the reason) by every refused change.
extern const base::Error ErrRefused;

// The system calls behind the interface; tests replace them.
class Syscalls {
 public:
  virtual ~Syscalls() = default;
  virtual base::Error Reboot(int cmd) = 0;
  virtual base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                            unsigned long flags, const std::string& data) = 0;
  virtual base::Error Unmount(const std::string& target, int flags) = 0;
  virtual void Sync() = 0;
  virtual base::Error Swapon(const std::string& path) = 0;
  virtual base::Error Swapoff(const std::string& path) = 0;
  virtual base::Error WriteFile(const std::string& path, std::string_view content) = 0;
  virtual base::Error Modprobe(const std::vector<std::string>& args) = 0;
  virtual base::Error SetTime(base::Time t) = 0;
  virtual base::Error Chmod(const std::string& path, mode_t mode) = 0;
  virtual base::Error Mknod(const std::string& path, mode_t mode, dev_t dev) = 0;
  // The inode of /proc/self/ns/<kind>, 0 when it cannot be read.
  virtual ino_t NamespaceInode(const std::string& kind) = 0;
};

// The calls of this process.
std::shared_ptr<Syscalls> RealSyscalls();

class Kernel {
 public:
  virtual ~Kernel() = default;
  // True for the local VM's refusing form.
  virtual bool Local() const = 0;
  // Powers the machine off (on the local VM: ends the VM's PID namespace).
  virtual base::Error PowerOff() = 0;
  virtual base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                            unsigned long flags, const std::string& data) = 0;
  virtual base::Error Unmount(const std::string& target, int flags) = 0;
  // Writes every file system's dirty data to its disk.
  virtual base::Error Sync() = 0;
  virtual base::Error Swapon(const std::string& path) = 0;
  virtual base::Error Swapoff(const std::string& path) = 0;
  // key in dotted form ("net.ipv4.ip_forward").
  virtual base::Error WriteSysctl(const std::string& key, std::string_view value) = 0;
  // Loads kernel modules (modprobe's arguments).
  virtual base::Error LoadModules(const std::vector<std::string>& args) = 0;
  virtual base::Error SetTime(base::Time t) = 0;
  // Has the kernel write one of its state reports (a system-request key) into its log.
  virtual base::Error TriggerSysrq(char key) = 0;
  // Writes one registration line to binfmt_misc's register file.
  virtual base::Error RegisterBinfmt(const std::string& register_file, std::string_view line) = 0;
  // Sets the permissions of a device node.
  virtual base::Error SetDeviceMode(const std::string& path, mode_t mode) = 0;
  virtual base::Error Mknod(const std::string& path, mode_t mode, dev_t dev) = 0;
  // Attaches an eBPF program to a kernel hook by calling attach, which does the attaching and
  // returns its error. Loading a program is no change (the verifier only reads it); attaching
  // makes it run on every call of the hook. Hooks: "kprobe/<symbol>", "lsm/<hook>",
  // "fexit/<function>", "cgroup:<cgroup v2 folder>" and "tcx:<interface>" (an interface of
  // the calling thread's network namespace).
  virtual base::Error AttachBPF(const std::string& hook, const std::function<base::Error()>& attach) = 0;
};

// The environment variable the local VM's launcher sets to "1".
inline constexpr std::string_view kLocalVMEnv = "NORVAK_LOCAL_VM";
// The marker file of the VM image.
inline constexpr std::string_view kVMImageMarker = "/etc/norvak-desktop-vm";

// The form that does every change.
std::unique_ptr<Kernel> NewMachine(std::shared_ptr<Syscalls> sys);
// The local VM's form: refuses what would change this host. cgroups: cgroup v2 folders the
// caller made for the VM, where its programs may attach besides the VM's own cgroup.
std::unique_ptr<Kernel> NewLocal(std::shared_ptr<Syscalls> sys, std::vector<std::string> cgroups = {});
// Chooses the form from the launcher's variable and the image's marker (see above).
// env_value: the variable's value ("" when unset); marker_exists: whether the marker is there.
std::unique_ptr<Kernel> Choose(std::shared_ptr<Syscalls> sys, std::string_view env_value, bool marker_exists);
// The process's kernel interface (chosen once, from this process's environment).
Kernel& Get();

// Where the kernel's lines (each refusal, the choice of form) go; standard error until the
// program sets its logger.
using LogFunc = std::function<void(const std::string& line)>;
void SetLogger(LogFunc fn);

}  // namespace norvak::platform::kernel
