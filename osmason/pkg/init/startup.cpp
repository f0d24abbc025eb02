#include "osmason/pkg/init/startup.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"
#include "osmason/pkg/init/pkg/telemetry/telemetry.h"
#include "osmason/pkg/common/vmpaths/vmlinks.h"
#include "osmason/pkg/init/poweroff/poweroff.h"
#include "osmason/pkg/init/table.h"

namespace norvak::osmason::init {

namespace {

namespace fs = std::filesystem;
using platform::kernel::Kernel;

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("init"));
  return *log;
}

// Creates or truncates path (0600) and writes content.
base::Error SetFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrno("open", path, errno);
  ssize_t n = ::write(fd, content.data(), content.size());
  int e = errno;
  ::close(fd);
  if (n < 0) return base::PathErrno("write", path, e);
  return {};
}

constexpr unsigned long kNosuid = MS_NOSUID, kNodev = MS_NODEV, kNoexec = MS_NOEXEC, kRelatime = MS_RELATIME;

// Whether something is mounted at target or beneath it (from this process's mount table).
bool MountedAtOrBelow(const std::string& target) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::Split(line, " ");
    if (f.size() < 5) continue;
    const std::string& at = f[4];
    if (at == target || at.starts_with(target + "/")) return true;
  }
  return false;
}

void Mount(Kernel& k, const std::string& src, const std::string& target, const std::string& type, unsigned long flags,
           const std::string& data, bool silent = false) {
  // On the local VM the launcher may have mounted the VM's own file systems already (its
  // /proc with a read-only /proc/sys, /run with the socket folder of the host, /var/lib
  // folders): a mount over them would undo that.
  if (k.Local() && !(flags & MS_BIND) && MountedAtOrBelow(target)) {
    Log().Infof("keeping the mounts at %s", target);
    return;
  }
  if (auto err = k.Mount(src, target, type, flags, data); err && !silent) {
    Log().Infof("error mounting %s to %s: %v", src, target, err);
  }
}

void Mkdir(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    Log().Infof("error making directory %s: %v", path, base::Errno(errno));
    return;
  }
  ::chmod(path.c_str(), mode);  // the mode asked, whatever the file-creation mask
}

void Symlink(const std::string& oldname, const std::string& newname) {
  if (::symlink(oldname.c_str(), newname.c_str()) != 0) {
    Log().Infof("error making symlink %s: %v", newname, base::Errno(errno));
  }
}

void Write(const std::string& path, const std::string& content) {
  if (auto err = SetFile(path, content)) Log().Infof("cannot write to %s: %v", path, err);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return std::string(base::TrimSpace(s.str()));
}

bool IsFs(const char* path, long magic) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && st.f_type == magic;
}

// On the local VM the host's devtmpfs is refused: /dev is a tmpfs of the VM's own holding
// only the nodes the VM needs, bound from the host's.
void OwnDev(Kernel& k, const std::string& host_dev) {
  if (IsFs("/dev", TMPFS_MAGIC)) return;  // the launcher made it
  Mount(k, "tmpfs", "/dev", "tmpfs", kNosuid | kNoexec, "mode=755");
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "fuse", "net/tun"}) {
    std::string src = host_dev + "/" + node, dst = std::string("/dev/") + node;
    if (::access(src.c_str(), F_OK) != 0) continue;
    fs::create_directories(fs::path(dst).parent_path());
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    Mount(k, src, dst, "", MS_BIND, "");
  }
  Symlink("pts/ptmx", "/dev/ptmx");
}

// PID 1 outside WSL 2: the root becomes an overlay whose changes live in memory.
base::Error UseRootOverlayfs(Kernel& k) {
  if (k.Local() && IsFs("/", OVERLAYFS_SUPER_MAGIC)) return {};  // the launcher's root already is one
  Mount(k, "proc", "/proc", "proc", kNosuid | kNodev | kNoexec | kRelatime, "");
  Mount(k, "tmpfs", "/run", "tmpfs", kNosuid | kNodev | kNoexec | kRelatime, "size=10%,mode=755");
  // The overlay's upper layer goes under /run: without a tmpfs of its own there, it would be
  // written into the root it is meant to keep unchanged.
  if (!IsFs("/run", TMPFS_MAGIC)) return base::Errorf("no tmpfs on /run for the root overlay");
  Mkdir("/run/rootfs.upper", 0755);
  Mkdir("/run/rootfs.workdir", 0755);
  Mkdir("/run/rootfs", 0755);
  Mount(k, "overlay", "/run/rootfs", "overlay", 0, "lowerdir=/,upperdir=/run/rootfs.upper,workdir=/run/rootfs.workdir");
  Mkdir("/run/rootfs/oldroot", 0755);
  if (::syscall(SYS_pivot_root, "/run/rootfs", "/run/rootfs/oldroot") != 0) {
    return base::Errorf("pivot_root: %v", base::Errno(errno));
  }
  if (::chdir("/") != 0) return base::Errorf("chdir: %v", base::Errno(errno));
  if (auto err = k.Mount("devtmpfs", "/dev", "devtmpfs", kNosuid | kNoexec, "rw,mode=755")) {
    if (!k.Local()) Log().Infof("error mounting %s to %s: %v", "devtmpfs", "/dev", err);
  }
  if (k.Local()) {
    // The services process looks at its namespaces through /proc before it mounts anything.
    // Of /proc/sys only the VM's own network namespace's part stays writable: the rest is
    // this host's.
    if (auto err = k.Mount("proc", "/proc", "proc", kNosuid | kNodev | kNoexec | kRelatime, ""); !err) {
      Mount(k, "/proc/sys", "/proc/sys", "", MS_BIND | MS_REC, "");
      Mount(k, "/proc/sys/net", "/proc/sys/net", "", MS_BIND | MS_REC, "");
      Mount(k, "", "/proc/sys", "", MS_BIND | MS_REMOUNT | MS_RDONLY | kNosuid | kNodev | kNoexec, "");
    }
    OwnDev(k, "/oldroot/dev");
    // Nothing in the VM may reach this host's tree.
    k.Unmount("/oldroot", MNT_DETACH).IgnoreError();
  }
  return {};
}

}  // namespace

pid_t StartServices(const char* argv0) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) {
    ::dup2(null, 0);
    if (null != 0) ::close(null);
  } else {
    ::close(0);
  }
  char* args[] = {const_cast<char*>(argv0), const_cast<char*>("services"), nullptr};
  ::execv("/proc/self/exe", args);
  // In a WSL distribution nothing has mounted /proc yet: the program is found by its name.
  ::execvp(argv0, args);
  _exit(127);
}

namespace {

void DoReap(Kernel& k, pid_t child) {
  while (true) {
    pid_t pid = ::wait4(-1, nullptr, 0, nullptr);
    if (pid < 0) {
      if (errno == ECHILD) return;
      if (errno != EINTR) Log().Warnf("wait4: %v", base::Errno(errno));
      continue;
    }
    if (pid == child) {
      Log().Warn("reaped init");
      k.PowerOff().IgnoreError();  // whatever its status, the services' end powers off
    } else {
      Log().Infof("reaped pid %d", pid);
    }
  }
}

void MountCgroupV1(Kernel& k, const std::vector<std::string>& names) {
  Mount(k, "cgroup", "/sys/fs/cgroup", "tmpfs", kNosuid | kNodev | kNoexec | kRelatime, "mode=755");
  Mkdir("/sys/fs/cgroup/unified", 0755);
  Mount(k, "cgroup2", "/sys/fs/cgroup/unified", "cgroup2", kNosuid | kNodev | kNoexec, "");
  Mkdir("/sys/fs/cgroup/unified/norvak", 0755);
  for (const auto& n : names) {
    Mkdir("/sys/fs/cgroup/" + n, 0555);
    Mount(k, n, "/sys/fs/cgroup/" + n, "cgroup", kNosuid | kNodev | kNoexec | kRelatime, n);
  }
  Write("/sys/fs/cgroup/memory/memory.use_hierarchy", "1");
  Mkdir("/sys/fs/cgroup/systemd", 0555);
  Mount(k, "cgroup", "/sys/fs/cgroup/systemd", "cgroup", 0, "none,name=systemd");
}

void MountCgroups(Kernel& k) {
  if (k.Local() && MountedAtOrBelow("/sys/fs/cgroup")) {
    Log().Info("keeping the mounts at /sys/fs/cgroup");
    return;
  }
  auto records = ParseProcCgroups(Read("/proc/cgroups") + "\n");
  if (!records) {
    Log().Infof("getting cgroups: %s", records.error());
    return;
  }
  std::ifstream cmd("/proc/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  auto v1 = CgroupV1Controllers(*records, UserRequestedCgroup(cmdline));
  if (v1.empty()) {
    Mount(k, "cgroup2", "/sys/fs/cgroup", "cgroup2", kNosuid | kNodev | kNoexec, "");
  } else {
    MountCgroupV1(k, v1);
  }
}

bool IsCgroupV2() { return ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0; }

void NewCgroup(const std::string& name) {
  std::vector<std::string> dirs;
  if (IsCgroupV2()) {
    dirs.push_back("/sys/fs/cgroup/" + name);
  } else {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/fs/cgroup", ec)) {
      if (e.is_directory()) dirs.push_back(e.path().string() + "/" + name);
    }
  }
  for (const auto& d : dirs) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) Log().Infof("cgroup error: %v", base::PathErrno("mkdir", d, errno));
  }
}

void AllowChildCgroupsToUseControllers() {
  int fd = ::open("/sys/fs/cgroup/cgroup.subtree_control", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    Log().Warnf("error allowing child cgroups to use controllers: %v",
                base::Errorf("opening /sys/fs/cgroup/cgroup.subtree_control: %w", base::Errno(errno)));
    return;
  }
  for (const char* c : {"cpuset", "cpu", "io", "memory", "hugetlb", "pids", "rdma"}) {
    std::string w = std::string("+") + c;
    if (::write(fd, w.data(), w.size()) < 0) {
      Log().Warnf("child cgroups will not inherit %s: %v", c, base::Errno(errno));
    } else {
      Log().Infof("added %s to /sys/fs/cgroup/cgroup.subtree_control", c);
    }
  }
  ::close(fd);
}

void DoMounts(Kernel& k, bool wsl2) {
  const unsigned long std4 = kNosuid | kNodev | kNoexec | kRelatime, std3 = kNosuid | kNodev | kNoexec;
  Mount(k, "proc", "/proc", "proc", std4, "");
  if (auto err = k.Mount("devtmpfs", "/dev", "devtmpfs", kNosuid | kNoexec, "rw,mode=755"); err && !k.Local()) {
    Log().Infof("error mounting %s to %s: %v", "devtmpfs", "/dev", err);
  }
  if (!wsl2) {
    Mount(k, "tmpfs", "/run", "tmpfs", std4, "size=10%,mode=755");
    Mount(k, "tmpfs", "/var", "tmpfs", std4, "size=50%,mode=755");
  }
  Mount(k, "tmpfs", "/host_mnt", "tmpfs", std4, "size=10%,mode=755");
  Mount(k, "tmpfs", "/tmp", "tmpfs", std4, "size=10%,mode=1777");
  for (const char* d : {"/var/cache", "/var/lib", "/var/local", "/var/lock", "/var/log", "/var/opt", "/var/spool"}) {
    Mkdir(d, 0755);
  }
  Mkdir("/var/empty", 0555);
  Mkdir("/var/tmp", 01777);
  for (const auto& l : osmason::common::vmpaths::kRunLinks) Symlink(std::string(l.target), std::string(l.path));
  Mkdir("/run/syncwright-file-shares", 0755);
  Mkdir("/run/syncwright-file-shares-mark", 0755);
  if (!wsl2) {
    for (const auto& l : osmason::common::vmpaths::kDevLinks) Symlink(std::string(l.target), std::string(l.path));
    Mkdir("/dev/mqueue", 01777);
    Mkdir("/dev/shm", 01777);
    Mkdir("/dev/pts", 0755);
    Mount(k, "mqueue", "/dev/mqueue", "mqueue", std3, "");
    Mount(k, "shm", "/dev/shm", "tmpfs", std3, "mode=1777");
    Mount(k, "devpts", "/dev/pts", "devpts", kNosuid | kNoexec, "newinstance,ptmxmode=0666,mode=0620");
  }
  Mount(k, "sysfs", "/sys", "sysfs", std3, "");
  Mount(k, "securityfs", "/sys/kernel/security", "securityfs", std3, "", true);
  Mount(k, "debugfs", "/sys/kernel/debug", "debugfs", std3, "", true);
  Mount(k, "configfs", "/sys/kernel/config", "configfs", std3, "", true);
  Mount(k, "fusectl", "/sys/fs/fuse/connections", "fusectl", std3, "", true);
  Mount(k, "pstore", "/sys/fs/pstore", "pstore", std3, "", true);
  Mount(k, "bpffs", "/sys/fs/bpf", "bpf", kNodev, "", true);
  Mount(k, "efivarfs", "/sys/firmware/efi/efivars", "efivarfs", std3, "", true);
  MountCgroups(k);
  AllowChildCgroupsToUseControllers();
  for (const char* c : {"podruntime", "kubepods"}) NewCgroup(c);
}

void DoHotplug(Kernel& k) {
  glob_t g{};
  std::vector<std::string> args = {"-abq"};
  int rc = ::glob("/sys/bus/*/devices/*/modalias", 0, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) args.push_back(Read(g.gl_pathv[i]));
  } else if (rc != GLOB_NOMATCH) {
    Log().Infof("error in glob: %v", base::Error::New("glob failed"));
  }
  ::globfree(&g);
  k.LoadModules(args).IgnoreError();  // its result is not used
}

void DevicePermissions(Kernel& k) {
  std::error_code ec;
  std::vector<std::string> paths;
  for (fs::recursive_directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    mode_t mode = DeviceMode(std::string_view(p).substr(5));
    if (auto err = k.SetDeviceMode(p, mode)) {
      if (k.Local()) return;  // refused once and for all: the nodes are this host's
      Log().Warnf("chmod %o %s: %v", mode, p, err);
    }
  }
}

base::Error DoLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Errorf("finding lo: %w", base::Errno(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  base::Error err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = base::Errorf("finding lo: %w", base::Errno(errno));
  } else {
    // Bringing lo up gives it 127.0.0.1/8 and its host route.
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = base::Errorf("setting lo up: %w", base::Errno(errno));
  }
  ::close(s);
  return err;
}

void DoLimits() {
  struct {
    int res;
    rlim_t v;
  } limits[] = {{RLIMIT_MEMLOCK, RLIM_INFINITY}, {RLIMIT_NOFILE, 1048576}, {RLIMIT_NPROC, RLIM_INFINITY}};
  for (auto l : limits) {
    rlimit r{l.v, l.v};
    if (::setrlimit(l.res, &r) != 0) Log().Infof("Failed to set rlimit %d: %v", l.res, base::Errno(errno));
  }
}

}  // namespace

bool IsLifecycleServer(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  return (slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1)) == "lifecycle-server";
}

bool IsServicesProcess(const std::vector<std::string>& args) { return args.size() == 1 && args[0] == "services"; }

bool InsideWSL2() {
  struct stat st {};
  return ::stat("/mnt/host", &st) == 0 && S_ISDIR(st.st_mode);
}

int UserRequestedCgroup(std::string_view cmdline) {
  for (const auto& w : base::Split(cmdline, " ")) {
    if (w == "osmason.unified_cgroup_hierarchy=1") return 2;
    if (w == "osmason.unified_cgroup_hierarchy=0") return 1;
  }
  return 0;
}

base::Result<std::vector<Cgroup>> ParseProcCgroups(std::string_view text) {
  std::vector<Cgroup> out;
  bool header = true;
  for (const auto& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    auto f = base::Split(line, "\t");
    if (f.size() != 4) return base::Errorf("parsing /proc/cgroups: %w", base::Error::New("wrong number of fields"));
    if (header) {
      header = false;
      continue;
    }
    Cgroup c{f[0]};
    char* end = nullptr;
    c.hierarchy = static_cast<int>(std::strtol(f[1].c_str(), &end, 10));
    if (f[1].empty() || *end) return base::Errorf("parsing %s as string: %w", f[1], base::ErrInvalid);
    c.num_cgroups = static_cast<int>(std::strtol(f[2].c_str(), &end, 10));
    if (f[2].empty() || *end) return base::Errorf("parsing %s as string: %w", f[2], base::ErrInvalid);
    c.enabled = f[3] == "1";
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> CgroupV1Controllers(const std::vector<Cgroup>& records, int requested) {
  std::vector<std::string> attached, enabled;
  for (const auto& c : records) {
    if (!c.enabled) continue;
    enabled.push_back(c.name);
    if (c.hierarchy != 0) attached.push_back(c.name);
  }
  if (!attached.empty()) return attached;
  if (requested == 1) return enabled;
  return {};
}

mode_t DeviceMode(std::string_view path) {
  for (std::string_view n : {"null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts/ptmx", "fuse", "net/tun"}) {
    if (path == n) return 0666;
  }
  return 0660;
}

base::Error SetOomScoreAdjustment(int pid, const std::string& value) {
  return SetFile(pid == 0 ? "/proc/self/oom_score_adj" : base::Sprintf("/proc/%d/oom_score_adj", pid), value);
}

bool IPv6Supported() {
  static const bool supported = [] {
    struct stat st {};
    if (::stat("/proc/sys/net/ipv6", &st) != 0) {
      Log().Infof("IPv6 not supported: %s", base::PathErrno("stat", "/proc/sys/net/ipv6", errno));
      return false;
    }
    Log().Info("IPv6 supported");
    return true;
  }();
  return supported;
}

base::Error RunServices(const base::Context& ctx, const base::CancelCauseFunc& cancel) {
  Kernel& k = platform::kernel::Get();
  bool wsl2 = InsideWSL2();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  DoMounts(k, wsl2);
  if (!wsl2) {
    if (auto err = SetOomScoreAdjustment(1, "-999")) Log().Infof("setting oom score adjustment for PID 1: %v", err);
    if (auto err = SetOomScoreAdjustment(0, "-999")) {
      Log().Infof("setting oom score adjustment for init services: %v", err);
    }
    DoHotplug(k);
    DevicePermissions(k);
  }
  if (auto err = DoLoopback()) Log().Warn(err.Message());
  DoLimits();
  if (::sethostname("norvak-desktop", 14) != 0) Log().Infof("Setting hostname failed: %v", base::Errno(errno));

  // The stop function waits until this function has returned.
  struct Returned {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto returned = std::make_shared<Returned>();
  struct MarkReturned {
    std::shared_ptr<Returned> r;
    ~MarkReturned() {
      std::lock_guard lock(r->m);
      r->done = true;
      r->cv.notify_all();
    }
  } mark{returned};
  auto table = std::make_shared<Services>(
      [cancel, returned] {
        cancel(base::ErrCanceled);
        std::unique_lock lock(returned->m);
        returned->cv.wait(lock, [&] { return returned->done; });
      },
      k);
  auto run = table->Start(ctx, cancel);
  if (!run) return run.error();

  // Two reports, the first wins: the run's end, or a stop that takes longer than 10 s. A
  // run that will not stop is left to the power-off, which ends it.
  auto reports = std::make_shared<base::Channel<base::Error>>(2);
  base::ProcessTasks().Go("init services", [reports, table, runfn = *run, ctx](const base::Context&) {
    reports->TrySend(runfn(ctx));
  });
  base::ProcessTasks().Go("init services stop timer", [reports, ctx](const base::Context& process) {
    auto [either, done] = base::WithCancel(ctx);
    auto unregister = base::AfterFunc(process, done);
    either.Wait();
    unregister();
    done();
    if (process.IsDone() || process.WaitFor(std::chrono::seconds(10))) return;
    reports->TrySend(base::Error::New("timeout waiting for init services to stop"));
  });
  auto first = reports->Recv();
  base::Error err = first ? *first : base::Error();
  if (!err) ctx.Wait();
  if (base::Is(err, base::ErrCanceled) && ctx.IsDone()) err = {};
  return err;
}

int Main(int argc, char** argv) {
  platform::kernel::SetLogger([](const std::string& line) {
    static const logger::ComponentLogger log = logger::Component("kernel");
    log.Info(line);
  });
  std::string argv0 = argc > 0 ? argv[0] : "init";
  if (IsLifecycleServer(argv0)) return lifecycle::Start();
  if (::chdir("/") != 0) Log().Fatalf("chdir /: %v", base::Errno(errno));
  Kernel& k = platform::kernel::Get();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!IsServicesProcess(args)) {
    if (!InsideWSL2()) {
      if (auto err = UseRootOverlayfs(k)) {
        Log().Error(err.Message());
        return 1;
      }
    }
    pid_t child = StartServices(argv0.c_str());
    if (child < 0) {
      Log().Errorf("running the services: %s", base::Errno(errno));
      return 1;
    }
    DoReap(k, child);
  }
  Log().Info("VM init started");
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto tracing = telemetry::SetupFromTraceContext(ctx, "init", InsideWSL2());
  auto err = RunServices(tracing.ctx, cancel);
  if (tracing.shutdown) {
    auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    tracing.shutdown(sctx);
    scancel();
  }
  if (err && !ctx.IsDone()) Log().Error("FATAL: " + err.Message());
  poweroff::Shutdown(k, InsideWSL2(), "/var/lib/swap", Ring());
  return 0;
}

}  // namespace norvak::osmason::init
