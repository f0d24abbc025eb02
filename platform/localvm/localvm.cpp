#include "platform/localvm/localvm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::platform::localvm {
namespace {

constexpr unsigned long kNoSuidDevExec = MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr int kDroppedCapabilities[] = {CAP_SYS_TIME, CAP_SYS_MODULE};

// One step of the VM's set-up, run by the new PID 1 before it executes init. The child of a
// multi-threaded process may only make system calls, so every text is prepared beforehand.
struct Step {
  enum class Op { Mount, Mkdir, Mknod, Symlink, Hostname, PivotRoot, LoopbackUp };
  Op op;
  const char* a = nullptr;  // source, path, link target or root
  const char* b = nullptr;  // mount target, link path
  const char* fstype = nullptr;
  const char* data = nullptr;
  unsigned long flags = 0;
  mode_t mode = 0;
  dev_t dev = 0;
  const char* what = nullptr;  // for the launcher's error text
  bool missing_ok = false;     // a path this kernel may not have
  bool no_link = false;        // Mkdir: the folder must be a folder, not a link to one
};

struct Plan {
  std::deque<std::string> texts;  // stable storage behind every pointer
  std::vector<Step> steps;
  std::vector<char*> argv, envp;
  const char* init = nullptr;
  // The first step that needs the VM's cgroups. Placing a process in a cgroup waits for a grace
  // period of the kernel's read-copy-update (tens of milliseconds on a busy machine): the steps
  // before this one run meanwhile.
  size_t joined_from = 0;

  const char* Keep(std::string s) { return texts.emplace_back(std::move(s)).c_str(); }
  void Mount(std::string src, std::string target, std::string fstype, unsigned long flags, std::string data,
             std::string what) {
    Step s{Step::Op::Mount};
    s.a = src.empty() ? nullptr : Keep(std::move(src));
    s.b = Keep(std::move(target));
    s.fstype = fstype.empty() ? nullptr : Keep(std::move(fstype));
    s.data = data.empty() ? nullptr : Keep(std::move(data));
    s.flags = flags;
    s.what = Keep(std::move(what));
    steps.push_back(s);
  }
  void Mkdir(std::string path, mode_t mode) {
    Step s{Step::Op::Mkdir};
    s.what = Keep("creating " + path);
    s.a = Keep(std::move(path));
    s.mode = mode;
    steps.push_back(s);
  }
  // Every missing folder of path below root. With no_links, no folder on the way may be a
  // link: a path the VM's own files name could otherwise lead outside its root.
  void MkdirAll(const std::string& root, std::string_view path, mode_t mode, bool no_links = false) {
    std::string cur = root;
    for (auto& part : base::Split(path, "/")) {
      if (part.empty()) continue;
      cur += "/" + part;
      Mkdir(cur, mode);
      steps.back().no_link = no_links;
    }
  }
  void Mknod(std::string path, mode_t mode, dev_t dev) {
    Step s{Step::Op::Mknod};
    s.what = Keep("creating device node " + path);
    s.a = Keep(std::move(path));
    s.mode = mode;
    s.dev = dev;
    steps.push_back(s);
  }
  void Symlink(std::string target, std::string path) {
    Step s{Step::Op::Symlink};
    s.what = Keep("linking " + path);
    s.a = Keep(std::move(target));
    s.b = Keep(std::move(path));
    steps.push_back(s);
  }
};

struct ChildError {
  int step;  // -1: the cgroup namespace; -2: capabilities; steps.size(): the exec of init
  int err;
};

// The VM's PID 1 before and after the exec of init. System calls only.
[[noreturn]] void ChildMain(const Plan& plan, int go_fd, int err_fd, bool die_with_parent) {
  auto fail = [&](int step, int err) {
    ChildError e{step, err};
    [[maybe_unused]] auto n = write(err_fd, &e, sizeof e);
    _exit(127);
  };
  if (die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
  umask(0);
  for (size_t i = 0; i < plan.steps.size(); i++) {
    if (i == plan.joined_from) {
      char go = 0;
      if (read(go_fd, &go, 1) != 1) _exit(127);  // the launcher gave up
      close(go_fd);
      // The launcher has placed this process in the VM's cgroups: they become the namespace's root.
      if (unshare(CLONE_NEWCGROUP) != 0) fail(-1, errno);
    }
    const Step& s = plan.steps[i];
    int rc = 0;
    switch (s.op) {
      case Step::Op::Mount:
        rc = mount(s.a, s.b, s.fstype, s.flags, s.data);
        break;
      case Step::Op::Mkdir:
        rc = mkdir(s.a, s.mode);
        if (rc != 0 && errno == EEXIST) rc = 0;
        if (rc == 0 && s.no_link) {
          struct stat st;
          rc = lstat(s.a, &st);
          if (rc == 0 && !S_ISDIR(st.st_mode)) {
            rc = -1;
            errno = ENOTDIR;
          }
        }
        break;
      case Step::Op::Mknod:
        rc = mknod(s.a, s.mode, s.dev);
        break;
      case Step::Op::Symlink:
        rc = symlink(s.a, s.b);
        break;
      case Step::Op::Hostname:
        rc = sethostname(s.a, strlen(s.a));
        break;
      case Step::Op::LoopbackUp: {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        rc = fd < 0 ? -1 : 0;
        if (rc == 0) {
          ifreq ifr{};
          std::memcpy(ifr.ifr_name, "lo", 3);
          rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
          ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
          if (rc == 0) rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
          int saved = errno;
          close(fd);
          errno = saved;
        }
        break;
      }
      case Step::Op::PivotRoot:
        // pivot_root(".", ".") stacks the old root under the new one; detaching it leaves
        // the VM with no path to the host's tree.
        rc = chdir(s.a);
        if (rc == 0) rc = static_cast<int>(syscall(SYS_pivot_root, ".", "."));
        if (rc == 0) rc = umount2(".", MNT_DETACH);
        if (rc == 0) rc = chdir("/");
        break;
    }
    if (rc != 0 && !(s.missing_ok && errno == ENOENT)) fail(static_cast<int>(i), errno);
  }
  // The clock and the kernel's modules are this machine's: no process of the VM may change them.
  for (int cap : kDroppedCapabilities) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) fail(-2, errno);
  }
  if (plan.init) {
    // Init inherits the standard streams only; the error pipe closes at the exec. Its path is
    // one of the VM's tree, as are the libraries it loads.
    syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(plan.init, plan.argv.data(), plan.envp.data());
    fail(static_cast<int>(plan.steps.size()), errno);
  }
  // No init of its own: a PID 1 that reaps what is reparented to it until it is killed. It
  // holds no descriptor of the launcher's (a pipe kept open here would never report its end).
  syscall(SYS_close_range, 0, ~0U, 0);
  prctl(PR_SET_NAME, "init", 0, 0, 0);
  for (;;) {
    int status;
    if (wait4(-1, &status, __WALL, nullptr) < 0 && errno == ECHILD) {
      struct timespec ts{0, 200 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
}

bool HasBadChar(std::string_view path) { return path.find_first_of(",:\n") != std::string_view::npos; }

base::Error WriteFile(const std::string& path, std::string_view value) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  ssize_t n = write(fd, value.data(), value.size());
  int err = errno;
  close(fd);
  if (n < 0) return base::PathErrno("write", path, err);
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

// A new cpuset cgroup takes no task until it has CPUs and memory nodes: copied from its parent.
base::Error SeedCpuset(const std::string& dir) {
  std::string parent = dir.substr(0, dir.rfind('/'));
  for (const char* f : {"cpuset.cpus", "cpuset.mems"}) {
    if (auto err = WriteFile(dir + "/" + f, ReadFile(parent + "/" + f))) return err;
  }
  return {};
}

Plan BuildPlan(const Config& c, const std::vector<Hierarchy>& hs) {
  Plan p;
  const std::string r = c.StateDir + "/root";
  p.Mount("", "/", "", MS_REC | MS_PRIVATE, "", "making the mounts private");
  if (c.WritableLower) {
    p.Mount(c.LowerDir, r, "", MS_BIND, "", "binding the root " + c.LowerDir + " on " + r);
  } else {
    // An upper layer that goes with the VM is never synced: the unmount at the VM's end would
    // otherwise write back every dirty file of the file system that holds it, the host's own,
    // and a VM's stop would wait for a busy machine's disk.
    p.Mount("overlay", r, "overlay", 0,
            "lowerdir=" + c.LowerDir + ",upperdir=" + c.StateDir + "/upper,workdir=" + c.StateDir + "/work" +
                (c.KeepUpper ? "" : ",volatile"),
            "mounting the overlay root on " + r);
  }
  p.Mkdir(r + "/proc", 0555);
  p.Mount("proc", r + "/proc", "proc", kNoSuidDevExec, "", "mounting /proc");
  // Most of /proc/sys is machine-wide: read-only, but for the VM's own network namespace (a
  // bind takes the read-only flag of its source, so that part is bound first). The trigger
  // of magic system requests would reach the host's kernel: read-only too.
  p.Mount(r + "/proc/sys", r + "/proc/sys", "", MS_BIND, "", "binding /proc/sys");
  p.Mount(r + "/proc/sys/net", r + "/proc/sys/net", "", MS_BIND, "", "binding /proc/sys/net");
  p.Mount("", r + "/proc/sys", "", MS_BIND | MS_REMOUNT | MS_RDONLY | kNoSuidDevExec, "",
          "making /proc/sys read-only");
  p.Mount(r + "/proc/sysrq-trigger", r + "/proc/sysrq-trigger", "", MS_BIND, "", "binding /proc/sysrq-trigger");
  p.steps.back().missing_ok = true;  // kernels without magic system requests
  p.Mount("", r + "/proc/sysrq-trigger", "", MS_BIND | MS_REMOUNT | MS_RDONLY | kNoSuidDevExec, "",
          "making /proc/sysrq-trigger read-only");
  p.steps.back().missing_ok = true;
  if (!c.KernelCommandLine.empty()) {
    p.Mount(c.StateDir + "/cmdline", r + "/proc/cmdline", "", MS_BIND, "", "binding the kernel command line");
    p.Mount("", r + "/proc/cmdline", "", MS_BIND | MS_REMOUNT | MS_RDONLY | kNoSuidDevExec, "",
            "making the kernel command line read-only");
  }
  p.Mkdir(r + "/sys", 0555);
  p.Mount("sysfs", r + "/sys", "sysfs", kNoSuidDevExec | MS_RDONLY, "", "mounting /sys");

  // /dev: the VM's own, with only what it needs. Only the standard nodes are open to all.
  const std::string dev = r + "/dev";
  p.Mkdir(dev, 0755);
  p.Mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=1024k", "mounting /dev");
  struct Node {
    const char* name;
    unsigned major, minor;
    mode_t mode;
  };
  for (const Node& n : {Node{"null", 1, 3, 0666}, {"zero", 1, 5, 0666}, {"full", 1, 7, 0666},
                        {"random", 1, 8, 0666}, {"urandom", 1, 9, 0666}, {"tty", 5, 0, 0666},
                        {"fuse", 10, 229, 0600}, {"net/tun", 10, 200, 0600}}) {
    if (std::string_view(n.name) == "net/tun") p.Mkdir(dev + "/net", 0755);
    p.Mknod(dev + "/" + n.name, S_IFCHR | n.mode, makedev(n.major, n.minor));
  }
  p.Mkdir(dev + "/pts", 0755);
  p.Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5",
          "mounting /dev/pts");
  p.Symlink("pts/ptmx", dev + "/ptmx");
  p.Mkdir(dev + "/shm", 01777);
  p.Mount("shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", "mounting /dev/shm");
  p.Mkdir(dev + "/mqueue", 0755);
  p.Mount("mqueue", dev + "/mqueue", "mqueue", kNoSuidDevExec, "", "mounting /dev/mqueue");
  p.Symlink("/proc/self/fd", dev + "/fd");
  p.Symlink("/proc/self/fd/0", dev + "/stdin");
  p.Symlink("/proc/self/fd/1", dev + "/stdout");
  p.Symlink("/proc/self/fd/2", dev + "/stderr");

  // Run state of the VM's own.
  p.Mkdir(r + "/run", 0755);
  p.Mount("tmpfs", r + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755", "mounting /run");
  p.Mkdir(r + "/tmp", 01777);
  p.Mount("tmpfs", r + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", "mounting /tmp");
  p.MkdirAll(r, "/var/lib/cni", 0755);
  p.Mount("tmpfs", r + "/var/lib/cni", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755", "mounting /var/lib/cni");

  // The VM folder (its Unix sockets are reachable from the host by path) and the data disk.
  p.Mkdir(r + kVMSocketDir, 0700);
  p.Mount(c.SocketDir, r + kVMSocketDir, "", MS_BIND, "", "binding the VM folder");
  if (!c.DataDir.empty()) {
    p.MkdirAll(r, c.DataMountPoint, 0755);
    p.Mount(c.DataDir, r + c.DataMountPoint, "", MS_BIND, "", "binding the data folder");
  }
  if (!c.ProgramsDir.empty()) {
    const std::string at = r + kVMProgramsDir;
    p.MkdirAll(r, kVMProgramsDir, 0755);
    p.Mount(c.ProgramsDir, at, "", MS_BIND | MS_REC, "", "binding the VM's programs folder " + c.ProgramsDir);
    p.Mount("", at, "", MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, "",
            "making the VM's programs folder read-only");
  }
  for (const Config::Bind& b : c.Binds) {
    p.MkdirAll(r, b.Target, 0755, true);
    p.Mount(b.Source, r + b.Target, "", MS_BIND | MS_REC, "", "binding " + b.Source + " at " + b.Target);
  }

  // The cgroup hierarchies, grouped as the host groups them; their folder is read-only. Last of
  // the mounts: only they need the VM's cgroups.
  p.joined_from = p.steps.size();
  const std::string cg = r + "/sys/fs/cgroup";
  p.Mount("tmpfs", cg, "tmpfs", kNoSuidDevExec, "mode=755", "mounting /sys/fs/cgroup");
  for (auto& h : hs) {
    p.Mkdir(cg + "/" + h.Name, 0555);
    if (h.V2) {
      p.Mount("cgroup2", cg + "/" + h.Name, "cgroup2", kNoSuidDevExec, "", "mounting the unified cgroup hierarchy");
    } else {
      p.Mount("cgroup", cg + "/" + h.Name, "cgroup", kNoSuidDevExec, h.Options,
              "mounting the cgroup hierarchy " + h.Options);
    }
  }
  p.Mount("", cg, "", MS_REMOUNT | MS_RDONLY | kNoSuidDevExec, "mode=755", "making /sys/fs/cgroup read-only");

  // A new network namespace starts with its loopback down: services the VM publishes on
  // 127.0.0.1 (the engine's ports among them) would refuse every connection.
  Step lo{Step::Op::LoopbackUp};
  lo.what = p.Keep("bringing the loopback interface up");
  p.steps.push_back(lo);
  Step host{Step::Op::Hostname};
  host.a = p.Keep(c.Hostname.empty() ? c.Name : c.Hostname);
  host.what = "setting the host name";
  p.steps.push_back(host);
  Step pivot{Step::Op::PivotRoot};
  pivot.a = p.Keep(r);
  pivot.what = "pivoting to the VM's root";
  p.steps.push_back(pivot);

  if (!c.InitPath.empty()) {
    p.init = p.Keep(c.InitPath);
    p.argv.push_back(const_cast<char*>(p.init));
    for (auto& a : c.InitArgs) p.argv.push_back(const_cast<char*>(p.Keep(a)));
    for (auto& e : c.Env) p.envp.push_back(const_cast<char*>(p.Keep(e)));
    p.envp.push_back(const_cast<char*>(p.Keep(std::string("NORVAK_VM_DIR=") + kVMSocketDir)));
  }
  p.argv.push_back(nullptr);
  p.envp.push_back(nullptr);
  return p;
}

// Awaits a condition, checking often at first and less often later, bounded by ctx.
template <typename F>
bool Await(const base::Context& ctx, F done) {
  auto delay = std::chrono::milliseconds(1);
  while (!done()) {
    if (ctx.WaitFor(delay)) return done();
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

std::string Ending::String() const {
  switch (kind) {
    case Kind::PowerOff:
      return "power-off";
    case Kind::Reboot:
      return "reboot";
    case Kind::Exited:
      return base::Sprintf("exit status %d", code);
    case Kind::Signalled:
      return base::Sprintf("signal %d", code);
    case Kind::Killed:
      return "killed";
  }
  return "";
}

base::Result<std::unique_ptr<VM>> VM::Launch(Config config) {
  if (config.Name.empty() || config.Name.find('/') != std::string::npos || config.Name[0] == '.') {
    return base::Errorf("invalid VM name %q", config.Name);
  }
  if (config.StateDir.empty() || config.SocketDir.empty()) {
    return base::Error::New("the VM needs a state folder and a socket folder");
  }
  // Overlay options are a comma-separated list with colon-separated layers.
  for (auto* p : {&config.StateDir, &config.LowerDir}) {
    if (HasBadChar(*p)) return base::Errorf("path %q cannot be an overlay layer", *p);
  }
  if (config.DataMountPoint.empty() || config.DataMountPoint[0] != '/' ||
      config.DataMountPoint.find("..") != std::string::npos) {
    return base::Errorf("invalid data mount point %q", config.DataMountPoint);
  }
  for (const Config::Bind& b : config.Binds) {
    if (b.Source.empty() || b.Target.empty() || b.Target[0] != '/' || b.Target.find("..") != std::string::npos) {
      return base::Errorf("invalid bind %q at %q", b.Source, b.Target);
    }
  }

  std::unique_ptr<VM> vm(new VM());
  vm->config_ = config;
  auto hs = OwnHierarchies();
  if (!hs.ok()) return base::Wrap(hs.error(), "reading the cgroup hierarchies");

  for (auto& sub : {"upper", "work", "root"}) {
    std::error_code ec;
    std::filesystem::create_directories(config.StateDir + "/" + sub, ec);
    if (ec) return base::PathErrno("mkdir", config.StateDir + "/" + sub, ec.value());
  }
  if (!config.KernelCommandLine.empty()) {
    std::ofstream out(config.StateDir + "/cmdline", std::ios::trunc);
    out << config.KernelCommandLine << "\n";
    if (!out.flush()) return base::Errorf("writing the VM's kernel command line in %s", config.StateDir);
  }
  {
    std::error_code ec;
    std::filesystem::create_directories(config.SocketDir, ec);
    if (ec) return base::PathErrno("mkdir", config.SocketDir, ec.value());
    chmod(config.SocketDir.c_str(), 0700);
  }

  // The VM's cgroups under this process's own; from here on the VM cleans up after itself.
  const std::string leaf = "norvak-vm-" + config.Name;
  for (auto& h : *hs) {
    std::string dir = h.Dir + "/" + leaf;
    if (mkdir(dir.c_str(), 0755) != 0) {
      if (errno != EEXIST) return base::PathErrno("mkdir", dir, errno);
      // Left by a launcher that was killed: reusable only when nothing runs in it.
      if (!CgroupProcesses(dir).empty()) return base::Errorf("a VM named %q is already running", config.Name);
      if (auto err = RemoveCgroupTree(dir)) return base::Wrap(err, "removing a stale VM cgroup");
      if (mkdir(dir.c_str(), 0755) != 0) return base::PathErrno("mkdir", dir, errno);
    }
    Hierarchy vh = h;
    vh.Dir = dir;
    vm->hierarchies_.push_back(vh);
    vm->cgroup_dirs_.push_back(dir);
    if (h.Options == "cpuset") {
      if (auto err = SeedCpuset(dir)) {
        vm->Cleanup().IgnoreError();
        return base::Wrap(err, "preparing the VM's cpuset");
      }
    }
  }

  // Nothing runs in the VM's cgroups: what an earlier VM of this name left after an unclean end
  // goes, an upper layer that is not kept and the work folder, which after a volatile overlay
  // refuses the next mount.
  if (!config.WritableLower) {
    for (const char* sub : {"upper", "work"}) {
      if (config.KeepUpper && std::string_view(sub) == "upper") continue;
      const std::string dir = config.StateDir + "/" + sub;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!ec) std::filesystem::create_directories(dir, ec);
      if (ec) {
        vm->Cleanup().IgnoreError();
        return base::PathErrno("renewing", dir, ec.value());
      }
    }
  }

  Plan plan = BuildPlan(config, *hs);
  // The child may fail a step and end before it waits for the go: a socket, so that sending
  // it then is an error and not a SIGPIPE.
  int go[2], errp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) return base::Errno(errno);
  if (pipe2(errp, O_CLOEXEC) != 0) {
    close(go[0]);
    close(go[1]);
    return base::Errno(errno);
  }
  int pidfd = -1;
  long rc = syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC |
                                   CLONE_PIDFD | SIGCHLD,
                    nullptr, &pidfd, nullptr, nullptr);
  if (rc == 0) {
    close(go[1]);
    close(errp[0]);
    ChildMain(plan, go[0], errp[1], config.KillWithLauncher);
  }
  int clone_err = errno;
  close(go[0]);
  close(errp[1]);
  if (rc < 0) {
    close(go[1]);
    close(errp[0]);
    vm->Cleanup().IgnoreError();
    return base::Wrap(base::Errno(clone_err), "creating the VM's namespaces");
  }
  vm->pid_ = static_cast<pid_t>(rc);
  vm->pidfd_ = pidfd;

  base::Error err;
  for (auto& dir : vm->cgroup_dirs_) {
    if ((err = WriteFile(dir + "/cgroup.procs", std::to_string(vm->pid_)))) break;
  }
  if (!err) {
    char one = 1;
    if (send(go[1], &one, 1, MSG_NOSIGNAL) != 1) err = base::Errno(errno);
  }
  close(go[1]);
  // Without the go the child ends at once. A step it failed before the go says more than the
  // cgroup write that failed because it had ended.
  ChildError ce{};
  ssize_t n;
  do n = read(errp[0], &ce, sizeof ce);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof ce)) {
    std::string what = ce.step == -2                                   ? "dropping capabilities"
                       : ce.step < 0                                    ? "joining the VM's cgroup namespace"
                       : ce.step >= static_cast<int>(plan.steps.size()) ? "starting " + config.InitPath
                                                                        : plan.steps[ce.step].what;
    err = base::Wrap(base::Errno(ce.err), what);
  }
  close(errp[0]);
  if (err) {
    vm->Kill(base::Context::Background()).IgnoreError();
    vm->Cleanup().IgnoreError();
    return base::Wrap(err, "launching the local VM");
  }
  return vm;
}

VM::~VM() {
  if (pid_ > 0 && !Ended()) {
    // Bounded: a process stuck in the kernel must not hang its owner's teardown for good.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    Kill(ctx).IgnoreError();
    cancel();
  }
  if (!cleaned_) Cleanup().IgnoreError();
  if (pidfd_ >= 0) close(pidfd_);
}

std::string VM::FreezerDir() const {
  for (auto& h : hierarchies_) {
    if (h.Options == "freezer") return h.Dir;
  }
  return "";
}

base::Result<Ending> VM::Reap(bool block) {
  std::lock_guard lock(mu_);
  if (ending_) return *ending_;
  if (pidfd_ < 0) return base::Error::New("the VM was never started");
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED | (block ? 0 : WNOHANG)) != 0) {
    return base::Wrap(base::Errno(errno), "waiting for the VM");
  }
  if (info.si_pid == 0) return base::Error::New("running");
  Ending e;
  if (info.si_code == CLD_EXITED) {
    e = {Ending::Kind::Exited, info.si_status};
  } else if (killed_ && info.si_status == SIGKILL) {
    e = {Ending::Kind::Killed, SIGKILL};
  } else if (info.si_status == SIGINT) {
    e = {Ending::Kind::PowerOff, SIGINT};
  } else if (info.si_status == SIGHUP) {
    e = {Ending::Kind::Reboot, SIGHUP};
  } else {
    e = {Ending::Kind::Signalled, info.si_status};
  }
  ending_ = e;
  return e;
}

std::optional<Ending> VM::Ended() {
  auto r = Reap(false);
  if (r.ok()) return *r;
  return std::nullopt;
}

base::Result<Ending> VM::Wait(const base::Context& ctx) {
  for (;;) {
    if (auto e = Ended()) return *e;
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return base::Errno(errno);
    if (fds[0].revents) return Reap(true);
    if (ctx.IsDone()) return ctx.Err();
  }
}

base::Error VM::Pause(const base::Context& ctx) {
  std::string dir = FreezerDir();
  if (dir.empty()) return base::Error::New("this machine has no freezer hierarchy");
  if (auto err = WriteFile(dir + "/freezer.state", "FROZEN")) return err;
  if (!Await(ctx, [&] { return ReadFile(dir + "/freezer.state") == "FROZEN"; })) {
    return base::Wrap(ctx.Err(), "waiting for the VM to freeze");
  }
  return {};
}

base::Error VM::Unpause() {
  std::string dir = FreezerDir();
  if (dir.empty()) return base::Error::New("this machine has no freezer hierarchy");
  return WriteFile(dir + "/freezer.state", "THAWED");
}

base::Error VM::Kill(const base::Context& ctx) {
  if (!FreezerDir().empty()) Unpause().IgnoreError();
  if (pid_ > 0 && !Ended()) {
    {
      std::lock_guard lock(mu_);
      killed_ = true;
    }
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return base::Wrap(base::Errno(errno), "killing the VM");
    }
    auto r = Wait(ctx);
    if (!r.ok()) return base::Wrap(r.error(), "waiting for the VM to end");
  }
  // The namespace's end kills every process in it; anything that joined the VM's cgroups
  // from outside (an entered command) is killed here.
  bool empty = Await(ctx, [&] {
    bool none = true;
    for (auto& dir : cgroup_dirs_) {
      for (pid_t p : CgroupProcesses(dir)) {
        none = false;
        kill(p, SIGKILL);
      }
    }
    return none;
  });
  if (!empty) return base::Error::New("processes of the VM outlived it");
  return {};
}

base::Error VM::Cleanup() {
  cleaned_ = true;
  std::vector<base::Error> errs;
  for (auto& dir : cgroup_dirs_) {
    // A cgroup is removable only once its last task is gone: give exiting tasks a moment.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::Error last;
    Await(ctx, [&] { return !(last = RemoveCgroupTree(dir)); });
    cancel();
    errs.push_back(last);
  }
  if (!config_.SocketDir.empty()) errs.push_back(RemoveStaleSockets(config_.SocketDir));
  if (!config_.StateDir.empty()) {
    std::vector<std::string> gone = {"work", "root", "cmdline"};
    if (!config_.KeepUpper) gone.push_back("upper");
    for (auto& sub : gone) {
      std::error_code ec;
      std::filesystem::remove_all(config_.StateDir + "/" + sub, ec);
      if (ec) errs.push_back(base::PathErrno("remove", config_.StateDir + "/" + sub, ec.value()));
    }
  }
  return base::Join(std::move(errs));
}

base::Error RemoveStaleSockets(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT ? base::Error() : base::PathErrno("open", dir, errno);
  std::vector<std::string> stale;
  while (auto* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) continue;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED) {
      stale.push_back(path);
    }
    close(fd);
  }
  closedir(d);
  std::vector<base::Error> errs;
  for (auto& p : stale) {
    if (unlink(p.c_str()) != 0 && errno != ENOENT) errs.push_back(base::PathErrno("remove", p, errno));
  }
  return base::Join(std::move(errs));
}

base::Error Enter(pid_t pid1, const std::vector<std::string>& cgroup_dirs) {
  // Joining the cgroups first keeps an entered command inside the VM's freezer and limits.
  for (auto& dir : cgroup_dirs) {
    if (auto err = WriteFile(dir + "/cgroup.procs", std::to_string(getpid()))) {
      return base::Wrap(err, "joining the VM's cgroups");
    }
  }
  for (const char* ns : {"cgroup", "ipc", "uts", "net", "pid", "mnt"}) {
    std::string path = base::Sprintf("/proc/%d/ns/%s", pid1, ns);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::PathErrno("open", path, errno);
    int rc = setns(fd, 0);
    int err = errno;
    close(fd);
    if (rc != 0) return base::Wrap(base::Errno(err), base::Sprintf("joining the VM's %s namespace", ns));
  }
  if (chdir("/") != 0) return base::Errno(errno);
  for (int cap : kDroppedCapabilities) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return base::Wrap(base::Errno(errno), "dropping a capability");
  }
  return {};
}

}  // namespace norvak::platform::localvm
