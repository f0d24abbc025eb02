#include "osmason/pkg/init/poweroff/poweroff.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::poweroff {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("poweroff"));
  return *log;
}

constexpr auto kPoll = std::chrono::milliseconds(100);

struct Proc {
  int pid;
  std::string exe;  // empty when unreadable
};

base::Result<std::vector<Proc>> ListProcesses() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Wrap(base::Errno(errno), "listing processes");
  std::vector<Proc> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end) continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
    out.push_back({static_cast<int>(pid), ec ? "" : exe.string()});
  }
  ::closedir(d);
  return out;
}

base::Error KillProcesses(const base::Context& ctx) {
  int self = ::getpid();
  auto procs = ListProcesses();
  if (!procs) return base::Wrap(procs.error(), "listing processes");
  for (const auto& p : *procs) {
    if (!ShouldKill(p.pid, self, p.exe)) continue;
    Log().Infof("killing %s (pid %d)", p.exe, p.pid);
    ::kill(p.pid, SIGKILL);
  }
  while (true) {
    procs = ListProcesses();
    if (!procs) return base::Wrap(procs.error(), "listing processes");
    std::vector<std::string> left;
    for (const auto& p : *procs) {
      if (ShouldKill(p.pid, self, p.exe)) left.push_back(base::Sprintf("%d (%s)", p.pid, p.exe));
    }
    if (left.empty()) {
      Log().Info("all processes have shutdown");
      return {};
    }
    Log().Infof("waiting for processes to exit: %v", left);
    if (ctx.WaitFor(kPoll)) return {};
  }
}

base::Result<std::vector<Mount>> ReadMounts() {
  std::ifstream in("/proc/mounts");
  if (!in) return base::Wrap(base::Errno(errno), "opening /proc/mounts");
  return ParseMounts(in);
}

base::Error OneUnmountAttempt(platform::kernel::Kernel& k) {
  auto mounts = ReadMounts();
  if (!mounts) return mounts.error();
  SortMounts(*mounts);
  std::vector<base::Error> errs;
  // On the local VM the folder of socket stand-ins is the launcher's, shared with the host:
  // init's own listeners stay in it to the end, and the launcher takes it down after.
  const char* vm_dir = std::getenv("NORVAK_VM_DIR");
  for (const auto& m : *mounts) {
    if (!m.NeedToUnmount()) continue;
    if (k.Local() && vm_dir && m.dest == vm_dir) continue;
    if (auto err = k.Unmount(m.dest, m.UnmountLazily() ? MNT_DETACH : 0)) {
      errs.push_back(base::Wrap(err, base::Sprintf("unmounting %s", m.dest)));
      Log().Infof("error unmounting %s: %v", m.dest, err);
      continue;
    }
    Log().Infof("unmounted %s", m.dest);
  }
  return base::Join(errs);
}

bool HasLoops() {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::Split(line, " ");
    if (f.size() >= 4 && f[0].starts_with("/dev/loop")) return true;
  }
  return false;
}

}  // namespace

bool Mount::NeedToUnmount() const {
  static const char* types[] = {"nfs",  "xfs",   "ext2",  "ext3",    "ext4",      "cifs",     "nfs4",
                                "vfat", "btrfs", "msdos", "overlay", "fakeowner", "selfowner"};
  if (dest == "/") return false;  // the running root cannot come off; trying would only use up the budget
  if (dest.starts_with("/var/lib")) return true;
  return std::find(std::begin(types), std::end(types), tp) != std::end(types);
}

bool Mount::UnmountLazily() const { return tp == "nfs" || tp == "nfs4" || tp == "cifs"; }

std::vector<Mount> ParseMounts(std::istream& in) {
  std::vector<Mount> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    auto f = base::Split(line, " ");
    if (f.size() < 4) continue;
    out.push_back({f[1], f[2]});
  }
  return out;
}

void SortMounts(std::vector<Mount>& m) {
  // A mount goes before every mount it lies under; insertion keeps the order otherwise.
  std::vector<Mount> out;
  for (auto& x : m) {
    auto under = [&](const Mount& y) { return (x.dest).starts_with(y.dest == "/" ? "/" : y.dest + "/") && x.dest != y.dest; };
    auto it = std::find_if(out.begin(), out.end(), under);
    out.insert(it, x);
  }
  m = std::move(out);
}

bool ShouldKill(int pid, int self, const std::string& exe) {
  if (pid == 1 || pid == self || exe.empty()) return false;
  auto base = std::filesystem::path(exe).filename().string();
  return base != "netferry" && base != "busybox" && base != "getty";
}

base::Error ShutdownSteps(const base::Context& ctx, platform::kernel::Kernel& k, bool wsl2, const std::string& swap) {
  std::vector<base::Error> notes;
  if (auto err = KillProcesses(ctx)) notes.push_back(base::Wrap(err, "killing processes"));
  if (!wsl2) {
    if (auto err = k.Swapoff(swap)) notes.push_back(base::Wrap(err, "disabling swap"));
  }
  if (auto err = k.Sync()) {
    Log().Infof("disks not synced: %v", err);
  } else {
    Log().Info("disks synced");
  }
  if (!wsl2) {
    if (HasLoops()) {
      Log().Info("skipping unmounting disks because of loop devices");
    } else {
      base::Error err;
      while (true) {
        err = OneUnmountAttempt(k);
        if (!err || ctx.IsDone()) break;
        if (ctx.WaitFor(kPoll)) {
          err = OneUnmountAttempt(k);
          break;
        }
      }
      if (err) {
        std::ifstream in("/proc/mounts");
        std::stringstream all;
        all << in.rdbuf();
        Log().Infof("all mounted filesystems: %s", all.str());
        notes.push_back(base::Wrap(err, "unmounting disks"));
        return base::Join(notes);
      }
      Log().Info("disks unmounted");
    }
  }
  return base::Join(notes);
}

void Shutdown(platform::kernel::Kernel& k, bool wsl2, const std::string& swap, memlogd::Memlogd* ring) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(4));
  base::ScopedCancel release(cancel);
  Log().Info("preparing to power the VM off...");
  if (auto err = ShutdownSteps(ctx, k, wsl2, swap)) Log().Warn(err.Message());
  Log().Info("VM is ready to be powered off");
  if (ring) {
    Log().Info("flushing memlogd logs...");
    if (auto err = ring->Flush(ctx)) {
      Log().Warn("flushing memlogd logs failed: " + err.Message());
    } else {
      Log().Info("flushing memlogd logs succeeded");
    }
  }
  Log().Info("power the vm off");
  k.PowerOff().IgnoreError();  // returns only when the power-off did not happen
}

}  // namespace norvak::osmason::init::poweroff
