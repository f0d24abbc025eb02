#include "standins/wardhold/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "common/pkg/paths/filepath.h"
#include "platform/localvm/localvm.h"

namespace norvak::wardhold {
namespace {

namespace fs = std::filesystem;

// Below this an ext4 file system with room for an engine's storage cannot be made.
constexpr int64_t kMinDiskMiB = 16;

// The engine API service of the VM. Its storage lives on the data disk, so images survive the
// VM; vfs because the VM's root is an overlay. Its run state lives in the VM's own /run.
std::string engineScript() {
  std::string sock = std::string(platform::localvm::kVMSocketDir) + "/" + std::string(kEngineSocket);
  return "set -e\n"
         "mkdir -p /run/hyperv-engine/tmp /var/lib/norvak-data/engine\n"
         "printf '[engine]\\nruntime = \"runc\"\\ncgroup_manager = \"cgroupfs\"\\nevents_logger = \"file\"\\n"
         "[network]\\nnetwork_backend = \"cni\"\\n' > /run/hyperv-engine/containers.conf\n"
         "export CONTAINERS_CONF=/run/hyperv-engine/containers.conf\n"
         "rm -f " + sock + "\n"
         "exec podman --root /var/lib/norvak-data/engine --runroot /run/hyperv-engine/run "
         "--tmpdir /run/hyperv-engine/tmp --storage-driver vfs system service --time=0 unix://" + sock + "\n";
}

base::Error makeDisk(const std::string& path, int64_t sizeMiB) {
  if (sizeMiB < kMinDiskMiB) {
    return base::Errorf("disk size %d MiB is below the minimum of %d MiB", sizeMiB, kMinDiskMiB);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrno("create", path, errno);
  base::Error err;
  if (::ftruncate(fd, static_cast<off_t>(sizeMiB) << 20) != 0) err = base::PathErrno("truncate", path, errno);
  if (!err) {
    // Formatted through the descriptor we created: the caller may change what the path names.
    base::Command mkfs("mkfs.ext4", {"-q", "-F", "-E", "lazy_itable_init=1,lazy_journal_init=1", "/dev/fd/3"});
    mkfs.ExtraFiles = {fd};
    auto [out, mkfsErr] = mkfs.CombinedOutput();
    if (mkfsErr) err = base::Wrap(mkfsErr, "formatting " + path + ": " + out);
  }
  ::close(fd);
  if (err) ::unlink(path.c_str());
  return err;
}

// Attaches the open disk to a free loop device (released when unmounted) and mounts it; a
// disk opened read-only is attached and mounted read-only.
base::Error mountDisk(int diskFd, const std::string& mountPoint, int* loopNumber, unsigned long flags = 0) {
  auto attached = AttachFreeLoop(diskFd, FreeLoopDevice);
  if (!attached.ok()) return attached.error();
  const auto [n, loop] = *attached;
  const std::string dev = "/dev/loop" + std::to_string(n);
  base::Error err;
  if (::mount(dev.c_str(), mountPoint.c_str(), "ext4", MS_NOSUID | MS_NODEV | flags, nullptr) != 0) {
    err = base::PathErrno("mount", dev, errno);
    (void)::ioctl(loop, LOOP_CLR_FD, 0);
  }
  ::close(loop);
  if (!err) *loopNumber = n;
  return err;
}

// Opens a plain file (never through a link or a device: the data folder belongs to the user,
// who may put either where the disk was) and mounts it through a loop device.
base::Error openAndMount(const std::string& file, int mode, const std::string& mountPoint, unsigned long flags,
                         int* loopNumber) {
  int fd = ::open(file.c_str(), mode | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return base::Errorf("%s is not a plain file", file);
  }
  base::Error err = mountDisk(fd, mountPoint, loopNumber, flags);
  ::close(fd);
  return err;
}

// Unmounts the disk and returns once its loop device has let go of the file. The VM's mount
// namespace may hold the file system a little longer than the unmount here; a VM started on
// the same disk in that time would mount it a second time beside the first, and read files
// whose data the first still held in memory as holes. So everything is written out first,
// and the next VM waits until the first mount is gone.
void unmountDisk(const std::string& mountPoint, int loopNumber, const std::string& disk) {
  int dir = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::syncfs(dir);
    ::close(dir);
  }
  base::Command umount("umount", {mountPoint});
  umount.Run().IgnoreError();  // a mount already gone is fine
  std::error_code ec;
  const std::string backing = "/sys/block/loop" + std::to_string(loopNumber) + "/loop/backing_file";
  const std::string ours = fs::canonical(disk, ec).string();
  for (int i = 0; i < 1000; i++) {
    std::string held;
    std::getline(std::ifstream(backing), held);
    if (held.empty() || held != ours) return;
    ::usleep(10000);
  }
}

// Where the keeper reports to the service: its standard output when it starts.
int reportFd = 1;

void say(const std::string& s) {
  [[maybe_unused]] ssize_t n = ::write(reportFd, s.data(), s.size());
}

// The VM without a base image: the engine service entered into it, logging to log.
void startEngineService(platform::localvm::VM& vm, const std::string& logFile) {
  int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t outer = ::fork();
  if (outer == 0) {
    if (platform::localvm::Enter(vm.Pid(), vm.CgroupDirs())) _exit(1);
    // The engine's parent ends inside the VM, so that the VM's init takes it over: an orphan of
    // a parent outside would go to this machine's init, and the VM's end would wait until that
    // init came round to reap it.
    pid_t middle = ::fork();  // the first process of this one in the VM's PID namespace
    if (middle == 0 && ::fork() == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      std::string script = engineScript();
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (middle == 0) _exit(0);  // the engine is the VM's now; its PID 1 reaps it
    if (middle > 0) ::waitpid(middle, nullptr, 0);
    _exit(0);
  }
  if (outer > 0) ::waitpid(outer, nullptr, 0);
  if (log >= 0) ::close(log);
}

}  // namespace

base::Result<int> FreeLoopDevice() {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return base::PathErrno("open", "/dev/loop-control", errno);
  int n = ::ioctl(control, LOOP_CTL_GET_FREE);
  int e = errno;
  ::close(control);
  if (n < 0) return base::Wrap(base::Errno(e), "finding a free loop device");
  return n;
}

base::Result<std::pair<int, int>> AttachFreeLoop(int diskFd, const std::function<base::Result<int>()>& nextFree) {
  // A device found free may be taken by another program before it is attached here: then
  // the next free one is asked for, as losetup does.
  base::Error busy;
  for (int attempt = 0; attempt < 64; attempt++) {
    auto n = nextFree();
    if (!n.ok()) return n.error();
    const std::string dev = "/dev/loop" + std::to_string(*n);
    int loop = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) return base::PathErrno("open", dev, errno);
    loop_config config{};
    config.fd = static_cast<uint32_t>(diskFd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) return std::pair{*n, loop};
    const int e = errno;
    ::close(loop);
    busy = base::PathErrno("attach", dev, e);
    if (e != EBUSY) return busy;
  }
  return busy;
}

Machine::~Machine() { Stop().IgnoreError(); }

base::Error Machine::Create(const MachineConfig& config) {
  std::lock_guard l(m_);
  std::error_code ec;
  fs::create_directories(config.dataFolder, ec);
  if (ec) return base::Errorf("making %s: %s", config.dataFolder, ec.message());
  std::string disk = paths::Join(config.dataFolder, kDiskFile);
  struct stat st;
  if (::lstat(disk.c_str(), &st) != 0) {
    if (auto err = makeDisk(disk, config.diskSizeMiB)) return err;
  } else if (!S_ISREG(st.st_mode)) {
    return base::Errorf("%s is not a plain file", disk);
  }
  config_ = config;
  return {};
}

base::Error Machine::Start() {
  std::lock_guard l(m_);
  if (!config_) return base::Error::New("the VM has not been created");
  if (keeper_ && holder_.Joinable() && !holder_.Finished()) return {};
  if (holder_.Joinable()) holder_.Join();
  std::error_code ec;
  fs::create_directories(o_.vmDir, ec);
  fs::create_directories(o_.stateDir, ec);
  keeper_ = std::make_unique<base::Command>(
      o_.self, std::vector<std::string>{"--keep-vm", "--state", o_.stateDir, "--vm-dir", o_.vmDir, "--disk",
                                        paths::Join(config_->dataFolder, kDiskFile), "--cpus",
                                        std::to_string(config_->cpus), "--memory", std::to_string(config_->memoryMiB),
                                        "--boot-image", o_.bootImage});
  auto out = keeper_->StdoutPipe();
  if (!out.ok()) return out.error();
  auto started = std::make_shared<base::Channel<base::Error>>(1);
  // The keeper dies with the thread that started it: this task lives as long as the VM.
  holder_ = base::Task("hyperv-vm", [cmd = keeper_.get(), pipe = *out, started] {
    if (auto err = cmd->Start()) {
      (void)started->TrySend(err);
      return;
    }
    std::string report;
    char buf[512];
    for (;;) {
      auto n = pipe->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      report.append(buf, *n);
      if (report.find('\n') != std::string::npos) break;
    }
    (void)started->TrySend(report == "ok\n" ? base::Error{}
                                            : base::Error::New("starting the VM: " +
                                                               (report.empty() ? "the keeper ended early" : report)));
    cmd->Wait().IgnoreError();  // a stopped keeper ends by its signal
  });
  auto err = started->Recv();
  if (err && *err) {
    holder_.Join();
    keeper_.reset();
    return *err;
  }
  return {};
}

base::Error Machine::Stop() {
  std::lock_guard l(m_);
  if (!keeper_) return {};
  if (keeper_->Pid() > 0 && !holder_.Finished()) ::kill(keeper_->Pid(), SIGTERM);
  holder_.Join();
  keeper_.reset();
  return {};
}

pid_t Machine::KeeperPid() {
  std::lock_guard l(m_);
  return keeper_ && !holder_.Finished() ? keeper_->Pid() : 0;
}

int KeepVM(int argc, char** argv) {
  std::string state, vmDir, disk, bootImage;
  for (int i = 1; i + 1 < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--state") state = argv[++i];
    else if (a == "--vm-dir") vmDir = argv[++i];
    else if (a == "--disk") disk = argv[++i];
    else if (a == "--boot-image") bootImage = argv[++i];
  }
  if (state.empty() || vmDir.empty() || disk.empty()) {
    say("usage: --keep-vm --state DIR --vm-dir DIR --disk FILE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  std::string mountPoint = state + "/disk";
  std::error_code ec;
  fs::create_directories(mountPoint, ec);
  int loopNumber = -1;
  if (base::Error err = openAndMount(disk, O_RDWR, mountPoint, 0, &loopNumber)) {
    say("mounting the disk: " + err.Message() + "\n");
    return 1;
  }
  // The base image, read-only, is the VM's root below its own writable layer.
  const std::string imagePoint = state + "/image";
  int imageLoop = -1;
  if (!bootImage.empty()) {
    fs::create_directories(imagePoint, ec);
    if (base::Error err = openAndMount(bootImage, O_RDONLY, imagePoint, MS_RDONLY, &imageLoop)) {
      unmountDisk(mountPoint, loopNumber, disk);
      say("mounting the boot image: " + err.Message() + "\n");
      return 1;
    }
  }
  auto unmount = [&] {
    unmountDisk(mountPoint, loopNumber, disk);
    if (imageLoop >= 0) unmountDisk(imagePoint, imageLoop, bootImage);
  };

  platform::localvm::Config c;
  c.Name = base::Sprintf("hyperv-%08x", static_cast<uint32_t>(std::hash<std::string>{}(state)));
  c.Hostname = "norvak-desktop";
  c.StateDir = state + "/vm";
  c.SocketDir = vmDir;
  c.DataDir = mountPoint;
  c.KillWithLauncher = true;
  if (!bootImage.empty()) {
    // init writes its console for as long as the VM runs: to a log, not to the service's pipe,
    // which is read only up to the report.
    reportFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    int log = ::open((state + "/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (reportFd < 0 || log < 0) {
      unmount();
      say("opening the VM's console log: " + base::Errno(errno).Message() + "\n");
      return 1;
    }
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::close(log);
    c.LowerDir = imagePoint;
    // The disk is where a VM's init mounts its data disk: the engine's images and containers
    // live on it and outlast the VM.
    c.DataMountPoint = "/var/lib";
    c.InitPath = "/init";
    c.KernelCommandLine = std::string(kKernelCommandLine);
    // The kernel door of the VM's programs refuses what would change this machine.
    c.Env = {"NORVAK_LOCAL_VM=1"};
  }
  auto vm = platform::localvm::VM::Launch(c);
  if (!vm.ok()) {
    unmount();
    say("launching the VM: " + vm.error().Message() + "\n");
    return 1;
  }
  if (bootImage.empty()) startEngineService(**vm, state + "/engine.log");
  say("ok\n");

  while (!(*vm)->Ended()) {
    pollfd p{sfd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) break;
  }
  (*vm)->Kill(base::Context::Background()).IgnoreError();
  (*vm)->Cleanup().IgnoreError();
  vm->reset();
  unmount();
  return 0;
}

}  // namespace norvak::wardhold
