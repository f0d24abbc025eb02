#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/process.h"

namespace norvak::platform::kernel {

const base::Error ErrRefused = base::Error::New("refused on the local VM");

namespace {

std::mutex& logMu() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}
LogFunc& logFunc() {
  static base::NoDestructor<LogFunc> fn([](const std::string& line) { (void)!::write(2, (line + "\n").data(), line.size() + 1); });
  return *fn;
}
template <typename... A>
void Logf(std::string_view format, const A&... args) {
  std::string line = base::Sprintf(format, args...);
  std::lock_guard l(logMu());
  logFunc()(line);
}

// Inode numbers the kernel gives the host's own namespaces (fixed since Linux 3.8).
constexpr ino_t kInitIPC = 0xEFFFFFFFu;
constexpr ino_t kInitUTS = 0xEFFFFFFEu;
constexpr ino_t kInitUser = 0xEFFFFFFDu;
constexpr ino_t kInitPID = 0xEFFFFFFCu;
constexpr ino_t kInitCgroup = 0xEFFFFFFBu;
constexpr long kCgroup2Magic = 0x63677270;

// Whether path is dir or lies below it (both absolute, without "." or "..").
bool Within(const std::string& path, const std::string& dir) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.ends_with('/') || path[dir.size()] == '/';
}

// The root, within the reader's cgroup namespace, of the cgroup v2 mount that holds dir: "/"
// for a mount made inside the namespace, "/.." and deeper for one inherited from outside it.
// Empty when dir is not on a cgroup v2 mount.
std::string Cgroup2MountRoot(const std::string& dir) {
  struct statfs sf {};
  if (::statfs(dir.c_str(), &sf) != 0 || sf.f_type != kCgroup2Magic) return "";
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_point, best_root;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ... - fstype source options
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    if (Within(dir, point) && point.size() >= best_point.size()) {
      best_point = point;
      best_root = root;
    }
  }
  return best_root;
}

base::Error FromErrno(std::string_view op, const std::string& what) {
  return base::NewPathError(std::string(op), what, base::Errno(errno));
}

class LinuxSyscalls : public Syscalls {
 public:
  base::Error Reboot(int cmd) override {
    if (::reboot(cmd) != 0) return base::Wrap(base::Errno(errno), "reboot");
    return {};
  }
  base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                    unsigned long flags, const std::string& data) override {
    if (::mount(source.c_str(), target.c_str(), fstype.c_str(), flags, data.empty() ? nullptr : data.c_str()) != 0) {
      return FromErrno("mount", target);
    }
    return {};
  }
  base::Error Unmount(const std::string& target, int flags) override {
    if (::umount2(target.c_str(), flags) != 0) return FromErrno("umount", target);
    return {};
  }
  void Sync() override { ::sync(); }
  base::Error Swapon(const std::string& path) override {
    if (::swapon(path.c_str(), 0) != 0) return FromErrno("swapon", path);
    return {};
  }
  base::Error Swapoff(const std::string& path) override {
    if (::swapoff(path.c_str()) != 0) return FromErrno("swapoff", path);
    return {};
  }
  base::Error WriteFile(const std::string& path, std::string_view content) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno("open", path);
    ssize_t n = ::write(fd, content.data(), content.size());
    int saved = errno;
    ::close(fd);
    if (n < 0) return base::NewPathError("write", path, base::Errno(saved));
    return {};
  }
  base::Error Modprobe(const std::vector<std::string>& args) override {
    base::Command cmd("/sbin/modprobe", args);
    return cmd.Run();
  }
  base::Error SetTime(base::Time t) override {
    auto ns = base::UnixNano(t);
    struct timeval tv {
      static_cast<time_t>(ns / 1000000000), static_cast<suseconds_t>((ns % 1000000000) / 1000)
    };
    if (::settimeofday(&tv, nullptr) != 0) return base::Wrap(base::Errno(errno), "settimeofday");
    return {};
  }
  base::Error Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return FromErrno("chmod", path);
    return {};
  }
  base::Error Mknod(const std::string& path, mode_t mode, dev_t dev) override {
    if (::mknod(path.c_str(), mode, dev) != 0) return FromErrno("mknod", path);
    return {};
  }
  ino_t NamespaceInode(const std::string& kind) override {
    struct stat st {};
    if (::stat(("/proc/self/ns/" + kind).c_str(), &st) == 0) return st.st_ino;
    return NamespaceInodeByPidfd(kind);
  }

 private:
  // A process started before any /proc is mounted (init in a WSL distribution) still learns
  // its namespaces: the kernel hands them out through a pidfd of the process itself.
  static ino_t NamespaceInodeByPidfd(const std::string& kind) {
    // The pidfs ioctls (Linux 6.11); the system headers may predate them.
    constexpr unsigned long kMagic = 0xFF;
    static const std::map<std::string, unsigned long> kRequests = {
        {"ipc", _IO(kMagic, 2)}, {"pid", _IO(kMagic, 5)}, {"user", _IO(kMagic, 9)}, {"uts", _IO(kMagic, 10)}};
    auto it = kRequests.find(kind);
    if (it == kRequests.end()) return 0;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) return 0;
    int nsfd = ::ioctl(pidfd, it->second, 0);
    ::close(pidfd);
    if (nsfd < 0) return 0;
    struct stat st {};
    ino_t ino = ::fstat(nsfd, &st) == 0 ? st.st_ino : 0;
    ::close(nsfd);
    return ino;
  }
};

class Machine : public Kernel {
 public:
  explicit Machine(std::shared_ptr<Syscalls> sys) : sys_(std::move(sys)) {}
  bool Local() const override { return false; }
  base::Error PowerOff() override { return sys_->Reboot(LINUX_REBOOT_CMD_POWER_OFF); }
  base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                    unsigned long flags, const std::string& data) override {
    return sys_->Mount(source, target, fstype, flags, data);
  }
  base::Error Unmount(const std::string& target, int flags) override { return sys_->Unmount(target, flags); }
  base::Error Sync() override {
    sys_->Sync();
    return {};
  }
  base::Error Swapon(const std::string& path) override { return sys_->Swapon(path); }
  base::Error Swapoff(const std::string& path) override { return sys_->Swapoff(path); }
  base::Error WriteSysctl(const std::string& key, std::string_view value) override {
    return sys_->WriteFile(SysctlPath(key), value);
  }
  base::Error LoadModules(const std::vector<std::string>& args) override { return sys_->Modprobe(args); }
  base::Error SetTime(base::Time t) override { return sys_->SetTime(t); }
  base::Error TriggerSysrq(char key) override { return sys_->WriteFile("/proc/sysrq-trigger", std::string(1, key)); }
  base::Error RegisterBinfmt(const std::string& register_file, std::string_view line) override {
    return sys_->WriteFile(register_file, line);
  }
  base::Error SetDeviceMode(const std::string& path, mode_t mode) override { return sys_->Chmod(path, mode); }
  base::Error Mknod(const std::string& path, mode_t mode, dev_t dev) override { return sys_->Mknod(path, mode, dev); }
  base::Error AttachBPF(const std::string&, const std::function<base::Error()>& attach) override { return attach(); }

  static std::string SysctlPath(const std::string& key) {
    std::string path = "/proc/sys/";
    for (char c : key) path += c == '.' ? '/' : c;
    return path;
  }

 protected:
  std::shared_ptr<Syscalls> sys_;
};

// Refuses, with a logged reason, whatever would reach past the VM's own namespaces.
class LocalVM : public Machine {
 public:
  // The namespaces are read once, at the start: a process keeps its namespaces, while /proc
  // comes and goes as the VM's root is rebuilt.
  LocalVM(std::shared_ptr<Syscalls> sys, std::vector<std::string> cgroups) : Machine(std::move(sys)) {
    for (const char* kind : {"pid", "user", "ipc", "uts", "cgroup"}) ns_[kind] = sys_->NamespaceInode(kind);
    for (auto& c : cgroups) cgroups_.push_back(std::filesystem::weakly_canonical(c).string());
  }
  bool Local() const override { return true; }

  base::Error PowerOff() override {
    // Inside a PID namespace other than the host's, the kernel turns a power-off into the end
    // of that namespace; outside one it would power off this host.
    if (!InChildNamespace("pid", kInitPID)) return Refuse("power-off", "reboot outside a PID namespace of the VM's own");
    return Machine::PowerOff();
  }
  base::Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                    unsigned long flags, const std::string& data) override {
    if (!InChildNamespace("pid", kInitPID)) return Refuse("mount of " + target, "not inside the VM's namespaces");
    if (fstype == "devtmpfs") return Refuse("mount of " + target, "devtmpfs holds this host's device nodes");
    // Both belong to a real VM: the hypervisor's devices and the system's own kernel module.
    if (fstype == "virtiofs") return Refuse("mount of " + target, "the local VM has no virtiofs devices");
    if (fstype == "fakeowner") {
      return Refuse("mount of " + target, "the fakeowner module cannot be loaded into this host's kernel");
    }
    if (source.starts_with("/dev/")) return Refuse("mount of " + target, "the source is a disk of this host");
    if (target == "/run/netns" || target.starts_with("/run/netns/")) {
      return Refuse("mount of " + target, "network namespaces of this host");
    }
    return Machine::Mount(source, target, fstype, flags, data);
  }
  base::Error Unmount(const std::string& target, int flags) override {
    if (!InChildNamespace("pid", kInitPID)) return Refuse("unmount of " + target, "not inside the VM's namespaces");
    return Machine::Unmount(target, flags);
  }
  base::Error Sync() override { return Refuse("sync", "it would write this host's disks"); }
  base::Error Swapon(const std::string& path) override { return Refuse("swapon " + path, "swap is this host's"); }
  base::Error Swapoff(const std::string& path) override { return Refuse("swapoff " + path, "swap is this host's"); }
  base::Error WriteSysctl(const std::string& key, std::string_view value) override {
    if (!Namespaced(key)) return Refuse("sysctl " + key, "a kernel parameter of this whole host");
    return Machine::WriteSysctl(key, value);
  }
  base::Error LoadModules(const std::vector<std::string>&) override {
    return Refuse("module loading", "modules load into this host's kernel");
  }
  base::Error SetTime(base::Time) override { return Refuse("setting the clock", "the clock is this host's"); }
  base::Error TriggerSysrq(char key) override {
    return Refuse(std::string("system request ") + key, "the kernel and its log are this host's");
  }
  base::Error RegisterBinfmt(const std::string& register_file, std::string_view line) override {
    if (!InChildNamespace("user", kInitUser)) {
      return Refuse("binfmt registration", "outside a user namespace it changes this host's table");
    }
    return Machine::RegisterBinfmt(register_file, line);
  }
  base::Error SetDeviceMode(const std::string& path, mode_t) override {
    return Refuse("chmod " + path, "device nodes are this host's");
  }
  base::Error Mknod(const std::string& path, mode_t, dev_t) override {
    return Refuse("mknod " + path, "device nodes are this host's");
  }
  // eBPF hooks are not namespaced: a program attached here runs for every process of this
  // host. This host is itself a VM guest whose vsock context 2 is its own hypervisor, so a
  // connect guard would refuse this host's own connections to it.
  // A cgroup program decides only for the processes in its cgroup, and an interface program
  // only for its interface: those of the VM's own are the VM's business.
  base::Error AttachBPF(const std::string& hook, const std::function<base::Error()>& attach) override {
    if (hook.starts_with("kprobe/")) return Refuse("attaching " + hook, "a kprobe would observe this host's kernel");
    if (hook.starts_with("lsm/")) {
      return Refuse("attaching " + hook, "an LSM program would decide the calls of every process of this host");
    }
    if (hook.starts_with("fexit/") || hook.starts_with("fentry/")) {
      return Refuse("attaching " + hook, "a function-exit program would run for every process of this host");
    }
    if (hook.starts_with("cgroup:")) {
      std::string dir = hook.substr(7);
      if (!VMCgroup(dir)) return Refuse("attaching " + hook, "the cgroup is not inside the VM's own cgroup");
      return attach();
    }
    if (hook.starts_with("tcx:")) {
      if (!InChildNamespace("pid", kInitPID)) return Refuse("attaching " + hook, "not inside the VM's namespaces");
      return attach();
    }
    return Refuse("attaching " + hook, "eBPF programs would attach to this host's kernel");
  }

 private:
  bool InChildNamespace(const std::string& kind, ino_t host_inode) {
    ino_t ino = ns_[kind];
    return ino != 0 && ino != host_inode;
  }
  // A cgroup v2 folder the caller named, or one below the root of the VM's own cgroup
  // namespace as a mount made inside it shows it.
  bool VMCgroup(const std::string& dir) {
    std::error_code ec;
    std::string canon = std::filesystem::canonical(dir, ec).string();
    if (ec) return false;
    std::string root = Cgroup2MountRoot(canon);
    if (root.empty()) return false;
    for (const auto& c : cgroups_) {
      if (Within(canon, c)) return true;
    }
    return InChildNamespace("cgroup", kInitCgroup) && root == "/";
  }
  std::map<std::string, ino_t> ns_;
  std::vector<std::string> cgroups_;
  // Parameters that the VM's own network, IPC or UTS namespace holds for itself.
  bool Namespaced(const std::string& key) {
    if (key.find("..") != std::string::npos || key.find('/') != std::string::npos) return false;
    if (key.starts_with("net.ipv4.") || key.starts_with("net.ipv6.") || key.starts_with("net.netfilter.") ||
        key.starts_with("net.unix.")) {
      // The launcher always makes the network namespace together with the PID one.
      return InChildNamespace("pid", kInitPID);
    }
    if (key.starts_with("kernel.shm") || key.starts_with("kernel.msg") || key == "kernel.sem" ||
        key.starts_with("fs.mqueue.")) {
      return InChildNamespace("ipc", kInitIPC);
    }
    if (key == "kernel.hostname" || key == "kernel.domainname") return InChildNamespace("uts", kInitUTS);
    return false;
  }
  base::Error Refuse(const std::string& what, const std::string& reason) {
    Logf("refusing %s on the local VM: %s", what, reason);
    return base::Wrap(ErrRefused, what + ": " + reason);
  }
};

}  // namespace

void SetLogger(LogFunc fn) {
  std::lock_guard l(logMu());
  logFunc() = std::move(fn);
}

std::shared_ptr<Syscalls> RealSyscalls() { return std::make_shared<LinuxSyscalls>(); }

std::unique_ptr<Kernel> NewMachine(std::shared_ptr<Syscalls> sys) { return std::make_unique<Machine>(std::move(sys)); }
std::unique_ptr<Kernel> NewLocal(std::shared_ptr<Syscalls> sys, std::vector<std::string> cgroups) {
  return std::make_unique<LocalVM>(std::move(sys), std::move(cgroups));
}

std::unique_ptr<Kernel> Choose(std::shared_ptr<Syscalls> sys, std::string_view env_value, bool marker_exists) {
  if (env_value == "1") return NewLocal(std::move(sys));
  if (marker_exists && env_value.empty()) return NewMachine(std::move(sys));
  Logf("no VM image marker %s and %s=%q: treating this machine as the local VM", kVMImageMarker, kLocalVMEnv,
              env_value);
  return NewLocal(std::move(sys));
}

Kernel& Get() {
  static base::NoDestructor<std::unique_ptr<Kernel>> k([] {
    const char* env = std::getenv(std::string(kLocalVMEnv).c_str());
    return Choose(RealSyscalls(), env ? env : "", ::access(std::string(kVMImageMarker).c_str(), F_OK) == 0);
  }());
  return **k;
}

}  // namespace norvak::platform::kernel
