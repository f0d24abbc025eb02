#include "standins/wsl/wsl.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/atomicwriter.h"
#include "platform/env.h"
#include "platform/localvm/localvm.h"
#include "platform/registry.h"
#include "platform/winfs/winfs.h"
#include "platform/wslshare.h"
#include "standins/wsl/disks.h"
#include "standins/wsl/inject.h"

namespace norvak::wsl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOK = "The operation completed successfully. \r\n";
constexpr int kFailed = 255;  // WSL's -1

std::string Root() { return platform::WslRootDir(); }
std::string RegDir(const std::string& name) { return Root() + "/distros/" + name; }
// What a running distribution's files there describe (its keeper, its VM, their mounts) ends with
// the machine: they are written without flushes to disk, on the path of every start.
std::string RunDir(const std::string& name) { return Root() + "/run/" + name; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(n);
  }
}

// WSL's own messages: one write each, so that a reader's chunk holds whole code units.
void Say(std::string_view text) { WriteAll(1, ToUTF16LE(text)); }

int NotFound() {
  Say("There is no distribution with the supplied name.\r\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND\r\n");
  return kFailed;
}

int Usage(std::string_view arg) {
  Say("Invalid command line argument: " + std::string(arg) +
      "\r\nPlease use 'wsl.exe --help' to get a list of supported arguments.\r\n");
  return kFailed;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; });
}

bool Registered(const std::string& name) { return ValidName(name) && fs::exists(RegDir(name) + "/path"); }

std::vector<std::string> Distros() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(Root() + "/distros", ec)) {
    std::string name = e.path().filename();
    if (Registered(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string DefaultDistro() {
  std::string d = ReadText(Root() + "/default");
  return Registered(d) ? d : "";
}

// The keeper of a running distribution, or 0.
pid_t Keeper(const std::string& name) {
  pid_t pid = atoi(ReadText(RunDir(name) + "/keeper").c_str());
  if (pid <= 0) return 0;
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z') return 0;
  return pid;
}

// Serialises starting and stopping of one distribution across wsl processes.
class Lock {
 public:
  explicit Lock(const std::string& name) {
    fs::create_directories(Root() + "/run");
    fd_ = open((Root() + "/run/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~Lock() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Stops the keeper and waits for it to have cleaned up.
void Stop(const std::string& name) {
  pid_t pid = Keeper(name);
  if (pid <= 0) return;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  kill(pid, SIGTERM);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
}

// The distribution's file as its VM shows it: the VM's upper layer over the imported tree. A
// whiteout (or anything but a file) in the upper layer hides the tree's file.
std::string DistroFile(const std::string& install, const std::string& path) {
  struct stat st;
  const std::string upper = install + "/vm/upper" + path;
  if (::lstat(upper.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? ReadText(upper) : "";
  return ReadText(install + "/rootfs" + path);
}

}  // namespace

// WSL's drive file system as mount(8) reaches it: "mount -t drvfs C:\DIR TARGET" binds that
// folder of the drive, as mounted under the automount root.
constexpr const char* kDrvfsMarker = "#!/bin/sh\n# mount.drvfs of the wsl stand-in";
// The system distribution holds little beyond sh and mount: the letter and the path are read
// by the shell alone, and only the folder named is bound, never the automount root.
std::string DrvfsHelper(const std::string& root) {
  std::string letters;
  for (char c = 'a'; c <= 'z'; c++) {
    const char upper = static_cast<char>(c - 'a' + 'A');
    letters += std::string("  ") + c + ":*|" + upper + ":*) letter=" + c + " ;;\n";
  }
  return std::string(kDrvfsMarker) +
         "\n# mount.drvfs SPEC DIR [-o OPTIONS]: a bind of the drive's folder.\n"
         "case \"$1\" in\n" + letters +
         "  *) echo \"mount.drvfs: $1 is not a drive\" >&2; exit 32 ;;\n"
         "esac\n"
         "rest=${1#??}\n"
         "path=\n"
         "while [ -n \"$rest\" ]; do\n"
         "  c=${rest%\"${rest#?}\"}\n"
         "  rest=${rest#?}\n"
         "  if [ \"$c\" = '\\' ]; then c=/; fi\n"
         "  path=$path$c\n"
         "done\n"
         "case \"$path\" in\n"
         "  ''|/*) ;;\n"
         "  *) path=/$path ;;\n"
         "esac\n"
         "case \"/$path/\" in\n"
         "  */../*) echo \"mount.drvfs: $1 leaves its drive\" >&2; exit 32 ;;\n"
         "esac\n"
         "if [ ! -d \"" + root + "$letter\" ]; then echo \"mount.drvfs: no drive $letter:\" >&2; exit 32; fi\n"
         "if [ ! -d \"" + root + "$letter$path\" ]; then echo \"mount.drvfs: $1 is no folder\" >&2; exit 32; fi\n"
         "exec mount --bind \"" + root + "$letter$path\" \"$2\"\n";
}

namespace {

// Each key of the ini text with its section, values unquoted, as WSL reads the file.
void EachValue(std::string_view conf,
               const std::function<void(std::string_view section, std::string_view key, std::string_view value)>& fn) {
  std::string section;
  for (std::string_view line : base::Split(conf, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = base::TrimSpace(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    fn(section, base::TrimSpace(line.substr(0, eq)), value);
  }
}

}  // namespace

std::optional<std::string> AutomountRoot(std::string_view conf) {
  std::string root = "/mnt/";
  bool enabled = true;
  EachValue(conf, [&](std::string_view section, std::string_view key, std::string_view value) {
    if (section != "automount") return;
    if (key == "enabled") enabled = value != "false";
    if (key == "root") root = value;
  });
  if (!enabled) return std::nullopt;
  if (!root.ends_with("/")) root += "/";
  return root;
}

std::string DefaultUser(std::string_view conf) {
  std::string user;
  EachValue(conf, [&](std::string_view section, std::string_view key, std::string_view value) {
    if (section == "user" && key == "default") user = value;
  });
  return user;
}

namespace {

// Where the distribution's wsl.conf has the host's drives mounted; nothing when it switches
// them off. A root that could lead outside the distribution is ignored, as WSL ignores a
// malformed setting.
std::optional<std::string> DrivesAt(const std::string& install) {
  auto root = AutomountRoot(DistroFile(install, "/etc/wsl.conf"));
  if (!root || root->empty() || (*root)[0] != '/' || root->find("..") != std::string::npos) return std::nullopt;
  return root;
}

// The host's drives, mounted in the distribution at the automount root as WSL does (a bind of
// each drive's folder stands for WSL's drive file system). Each drive is bound by itself, not
// the drives folder as a whole: the automount root also holds the distribution's own folders
// (the cross-distribution "wsl" folder), which a bind over the root would hide. Folders made
// in a drive while the distribution runs are there at once; a drive made later is added by the
// keeper (WatchDrives).
std::vector<platform::localvm::Config::Bind> DriveMounts(const std::string& root, std::set<char>* letters) {
  std::vector<platform::localvm::Config::Bind> out;
  const std::string drives = platform::winfs::DrivesRoot();
  for (char drive : platform::winfs::LogicalDrives()) {
    const char letter = static_cast<char>(drive | 0x20);
    if (!letters->insert(letter).second) continue;
    out.push_back({drives + "/" + letter, root + letter});
  }
  return out;
}

// Mounts each drive of the host that the running distribution does not have yet. The keeper
// calls it when a drive appears, and a command entering the distribution calls it first, so
// that it never runs before a drive made just now is there. The record in the run folder
// ("drives": the automount root, then the letters mounted) is kept under the drives' lock.
void SyncDrives(const std::string& name, pid_t pid1) {
  Lock lock(name + ".drives");
  auto lines = base::Split(ReadText(RunDir(name) + "/drives"), "\n");
  if (lines.empty() || lines[0].empty()) return;  // no drives in this distribution
  const std::string root = lines[0];
  std::set<char> letters;
  if (lines.size() > 1) letters.insert(lines[1].begin(), lines[1].end());
  bool added = false;
  for (auto& b : DriveMounts(root, &letters)) {
    // A drive that cannot be mounted now is tried again at the next chance.
    if (InjectBind(pid1, b.Source, b.Target, false).empty()) added = true;
    else letters.erase(b.Target.back());
  }
  if (!added) return;
  platform::atomicwriter::WriteRunFile(RunDir(name) + "/drives",
                                       root + "\n" + std::string(letters.begin(), letters.end()), 0600)
      .IgnoreError();
}

// The folder every distribution shares at "<automount root>/wsl", as WSL's VM holds it for all
// of them. Mounts made below it in one distribution appear in the others: the first running
// distribution makes the peer group over the stand-in's folder, the next ones copy it from a
// running one. Each records where its copy is ("wsl-mount" in its run folder).
std::string ShareCrossDistroFolder(const std::string& name, pid_t pid1, const std::string& at) {
  Lock lock("wsl-shared");
  auto record = [&]() -> std::string {
    auto err = platform::atomicwriter::WriteRunFile(RunDir(name) + "/wsl-mount", at, 0600);
    return err ? err.Message() : "";
  };
  std::error_code ec;
  for (auto& e : fs::directory_iterator(Root() + "/run", ec)) {
    const std::string other = e.path().filename();
    if (other == name || !e.is_directory() || Keeper(other) <= 0) continue;
    pid_t donor = atoi(ReadText(RunDir(other) + "/vm").c_str());
    const std::string donorAt = ReadText(RunDir(other) + "/wsl-mount");
    if (donor <= 0 || donorAt.empty()) continue;
    if (InjectPeer(donor, donorAt, pid1, at).empty()) return record();
  }
  const std::string shared = Root() + "/shared/wsl";
  fs::create_directories(shared, ec);
  if (ec) return "making " + shared + ": " + ec.message();
  if (auto err = InjectBind(pid1, shared, at, true); !err.empty()) return "sharing " + at + ": " + err;
  return record();
}

// The loop devices a distribution mounts its image files with (WSL's kernel gives them, as
// every Linux kernel does): the control node and nodes for the first devices, made in the VM's
// own /dev through its root.
void MakeLoopNodes(pid_t pid1) {
  const std::string dev = base::Sprintf("/proc/%d/root/dev/", pid1);
  mknod((dev + "loop-control").c_str(), S_IFCHR | 0600, makedev(10, 237));
  for (unsigned n = 0; n < 64; n++) mknod((dev + "loop" + std::to_string(n)).c_str(), S_IFBLK | 0600, makedev(7, n));
}

// Drive C: exists on every Windows host.
std::string MakeDriveC() {
  std::error_code ec;
  fs::create_directories(platform::winfs::DrivesRoot() + "/c", ec);
  return ec ? "making drive C: " + ec.message() : "";
}

// The keeper: holds the distribution's VM until it is told to stop or the VM ends.
[[noreturn]] void Keep(const std::string& name, int report_fd) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  std::string install = ReadText(RegDir(name) + "/path");
  platform::localvm::Config c;
  // Machine-wide cgroup names: the folder of distributions tells two stand-ins apart.
  c.Name = base::Sprintf("wsl-%s-%08x", name, static_cast<uint32_t>(std::hash<std::string>{}(Root())));
  c.Hostname = name;
  c.StateDir = install + "/vm";
  c.LowerDir = install + "/rootfs";
  // WSL gives each distribution a disk of its own, written in place; an engine keeps its
  // overlays there. A tree that is a link (tests lend this machine's root so) stays an
  // overlay's lower layer: nothing writes to what it leads to.
  c.WritableLower = !fs::is_symlink(c.LowerDir);
  c.SocketDir = RunDir(name) + "/sockets";
  c.KeepUpper = true;
  c.KillWithLauncher = true;
  if (std::string err = MakeDriveC(); !err.empty()) {
    WriteAll(report_fd, err);
    _exit(1);
  }
  // Watched before the drives are listed: a drive made in between is not missed.
  int drivesWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const auto root = DrivesAt(install);
  std::set<char> letters;
  if (root) {
    inotify_add_watch(drivesWatch, platform::winfs::DrivesRoot().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    c.Binds = DriveMounts(*root, &letters);
  }
  c.Binds.push_back(DiskDevicesBind(Root()));
  auto vm = platform::localvm::VM::Launch(c);
  if (!vm.ok()) {
    WriteAll(report_fd, vm.error().Message());
    _exit(1);
  }
  std::string cgroups;
  for (auto& d : (*vm)->CgroupDirs()) cgroups += d + "\n";
  auto err = platform::atomicwriter::WriteRunFile(RunDir(name) + "/cgroups", cgroups, 0600);
  if (!err) err = platform::atomicwriter::WriteRunFile(RunDir(name) + "/vm", std::to_string((*vm)->Pid()), 0600);
  if (!err) err = platform::atomicwriter::WriteRunFile(RunDir(name) + "/keeper", std::to_string(getpid()), 0600);
  if (!err && root) {
    err = platform::atomicwriter::WriteRunFile(RunDir(name) + "/drives",
                                            *root + "\n" + std::string(letters.begin(), letters.end()), 0600);
  }
  std::string failure = err ? err.Message() : "";
  if (failure.empty()) failure = ShareCrossDistroFolder(name, (*vm)->Pid(), root.value_or("/mnt/") + "wsl");
  if (failure.empty()) MakeLoopNodes((*vm)->Pid());
  // Without the helper the distribution still runs; only mount(8) knows no drvfs then.
  if (failure.empty() && root) (void)InjectProgram((*vm)->Pid(), "/sbin/mount.drvfs", DrvfsHelper(*root), kDrvfsMarker);
  if (!failure.empty()) {
    WriteAll(report_fd, failure);
    _exit(1);
  }
  PublishDisks(Root(), (*vm)->Pid());
  WriteAll(report_fd, "ok");
  close(report_fd);

  while (!(*vm)->Ended()) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {drivesWatch, POLLIN, 0}};
    if (poll(p, 2, 200) > 0 && p[0].revents) break;
    if (p[1].revents) {
      char events[4096];
      while (read(drivesWatch, events, sizeof events) > 0) {
      }
      // A drive made while the distribution runs: mounted there at once, as WSL would.
      SyncDrives(name, (*vm)->Pid());
    }
  }
  (*vm)->Kill(base::Context::Background()).IgnoreError();
  (*vm)->Cleanup().IgnoreError();
  for (const char* f : {"keeper", "vm", "cgroups", "wsl-mount", "drives"}) unlink((RunDir(name) + "/" + f).c_str());
  _exit(0);
}

// Starts the distribution's VM unless it runs; the error text, or empty.
std::string Start(const std::string& name) {
  Lock lock(name);
  if (Keeper(name) > 0) return "";
  fs::create_directories(RunDir(name) + "/sockets");
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return strerror(errno);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    close(lock.fd());
    setsid();
    if (fork() == 0) Keep(name, p[1]);
    _exit(0);
  }
  close(p[1]);
  int status;
  waitpid(child, &status, 0);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) report.append(buf, n);
  close(p[0]);
  if (report == "ok") return "";
  return report.empty() ? "the distribution's keeper ended early" : report;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name = "root", home = "/root", shell = "/bin/sh";
};

// A user of the distribution, by name or number, from its /etc/passwd.
bool FindUser(const std::string& who, User* out) {
  std::ifstream in("/etc/passwd");
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::Split(line, ":");
    if (f.size() < 7) continue;
    if (f[0] == who || f[2] == who) {
      out->name = f[0];
      out->uid = static_cast<uid_t>(atoi(f[2].c_str()));
      out->gid = static_cast<gid_t>(atoi(f[3].c_str()));
      out->home = f[5];
      out->shell = f[6].empty() ? "/bin/sh" : f[6];
      return true;
    }
  }
  if (who == "root" || who == "0") return true;
  return false;
}

// Runs argv (empty: the user's shell) as user inside the running distribution.
int RunInside(const std::string& name, const std::string& user, std::vector<std::string> argv) {
  if (auto err = Start(name); !err.empty()) {
    Say("The distribution could not be started: " + err + "\r\nError code: Wsl/Service/CreateInstance/E_FAIL\r\n");
    return kFailed;
  }
  pid_t vm = atoi(ReadText(RunDir(name) + "/vm").c_str());
  SyncDrives(name, vm);
  std::vector<std::string> cgroups;
  for (auto& l : base::Split(ReadText(RunDir(name) + "/cgroups"), "\n")) {
    if (!l.empty()) cgroups.push_back(l);
  }
  std::string term = platform::Getenv("TERM");
  pid_t outer = fork();
  if (outer == 0) {
    if (auto err = platform::localvm::Enter(vm, cgroups)) {
      Say("Entering the distribution failed: " + err.Message() + "\r\n");
      _exit(kFailed);
    }
    pid_t inner = fork();  // the first process of this one in the VM's PID namespace
    if (inner == 0) {
      User u;
      // Without -u, WSL runs as the distribution's default user, which its wsl.conf names.
      std::string who = user;
      if (who.empty()) {
        std::ifstream conf("/etc/wsl.conf");
        std::stringstream text;
        text << conf.rdbuf();
        who = DefaultUser(text.str());
        if (!who.empty() && !FindUser(who, &u)) who.clear();  // a default that is gone: root
      }
      if (!FindUser(who.empty() ? "root" : who, &u)) {
        Say("User not found.\r\nError code: Wsl/Service/CreateInstance/ERROR_NOT_FOUND\r\n");
        _exit(kFailed);
      }
      if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(kFailed);
      if (chdir(u.home.c_str()) != 0 && chdir("/") != 0) _exit(kFailed);
      if (argv.empty()) argv = {u.shell};
      std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name,
                                      "SHELL=" + u.shell, "WSL_DISTRO_NAME=" + name};
      if (!term.empty()) env.push_back("TERM=" + term);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      clearenv();
      for (auto& e : env) putenv(e.data());
      execvp(args[0], args.data());
      fprintf(stderr, "%s: %s\n", args[0], strerror(errno));
      _exit(127);
    }
    int status = 0;
    while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  int status = 0;
  while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the Lxss registry key: one sub-key per distribution, named by a GUID ----

constexpr const char* kLxss = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss";

// A stand-in pointed at a test's folder of distributions writes its keys only into a
// registry the test chose as well, never into the user's own.
bool RegistryChosen() {
  return platform::Getenv("NORVAK_WSL_DIR").empty() || !platform::Getenv("NORVAK_REGISTRY_DIR").empty() ||
         !platform::Getenv("NORVAK_FOLDERS_ROOT").empty();
}

std::string NewGuid() {
  unsigned char b[16];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  return base::Sprintf("{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2],
                       b[3], b[4], b[5], (b[6] & 0x0f) | 0x40, b[7], (b[8] & 0x3f) | 0x80, b[9], b[10], b[11], b[12],
                       b[13], b[14], b[15]);
}

void SetDefaultInRegistry(const std::string& name) {
  if (!RegistryChosen()) return;
  std::string guid = name.empty() ? "" : ReadText(RegDir(name) + "/guid");
  platform::SetStringValue(platform::RegistryRoot::CurrentUser, kLxss, "DefaultDistribution", guid).IgnoreError();
}

void RegisterInRegistry(const std::string& name, const std::string& dir, const std::string& version) {
  if (!RegistryChosen()) return;
  std::string guid = NewGuid();
  platform::atomicwriter::WriteFile(RegDir(name) + "/guid", guid, 0644).IgnoreError();
  std::string key = std::string(kLxss) + "\\" + guid;
  using platform::RegistryRoot;
  platform::SetStringValue(RegistryRoot::CurrentUser, key, "DistributionName", name).IgnoreError();
  platform::SetStringValue(RegistryRoot::CurrentUser, key, "BasePath", dir).IgnoreError();
  platform::SetIntegerValue(RegistryRoot::CurrentUser, key, "Version", version == "1" ? 1 : 2).IgnoreError();
  platform::SetIntegerValue(RegistryRoot::CurrentUser, key, "State", 1).IgnoreError();
  if (DefaultDistro() == name) SetDefaultInRegistry(name);
}

void UnregisterFromRegistry(const std::string& name) {
  if (!RegistryChosen()) return;
  std::string guid = ReadText(RegDir(name) + "/guid");
  if (!guid.empty()) {
    platform::DeleteKey(platform::RegistryRoot::CurrentUser, std::string(kLxss) + "\\" + guid).IgnoreError();
  }
}

// ---- disks attached to WSL's VM (a list of full paths) ----

std::vector<std::string> AttachedDisks() {
  std::vector<std::string> out;
  for (auto& l : base::Split(ReadText(Root() + "/attached"), "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

bool SaveAttached(const std::vector<std::string>& disks) {
  std::string text;
  for (auto& d : disks) text += d + "\n";
  fs::create_directories(Root());
  return !platform::atomicwriter::WriteFile(Root() + "/attached", text, 0644);
}

int FileNotFound(const char* step) {
  Say(std::string("The system cannot find the file specified.\r\nError code: Wsl/Service/") + step +
      "/ERROR_FILE_NOT_FOUND\r\n");
  return kFailed;
}

// wsl --mount DISK --vhd --bare (flags in any order): attaches the disk without mounting it.
int Mount(const std::vector<std::string>& args) {
  std::string disk;
  bool vhd = false, bare = false;
  for (auto& a : args) {
    if (a == "--vhd") vhd = true;
    else if (a == "--bare") bare = true;
    else if (base::HasPrefix(a, "-") || !disk.empty()) return Usage(a);
    else disk = a;
  }
  if (disk.empty() || !vhd || !bare) return Usage("--mount");
  disk = fs::absolute(disk).lexically_normal();
  if (!fs::is_regular_file(disk)) return FileNotFound("AttachDisk/MountDisk/HCS");
  std::ifstream in(disk, std::ios::binary);
  char magic[8] = {};
  in.read(magic, sizeof magic);
  if (std::string_view(magic, sizeof magic) != "vhdxfile") {
    Say("The file or directory is corrupted and unreadable.\r\nError code: Wsl/Service/AttachDisk/MountDisk/HCS/0x80070570\r\n");
    return kFailed;
  }
  Lock lock("attached");
  auto disks = AttachedDisks();
  if (std::find(disks.begin(), disks.end(), disk) != disks.end()) {
    Say("The disk is already attached.\r\nError code: Wsl/Service/AttachDisk/MountDisk/HCS/0x80040312\r\n");
    return kFailed;
  }
  if (std::string err = AttachDisk(Root(), disk); !err.empty()) {
    Say(err + "\r\n");
    return kFailed;
  }
  disks.push_back(disk);
  if (!SaveAttached(disks)) {
    DetachDisksOtherThan(Root(), AttachedDisks());
    return kFailed;
  }
  Say(kOK);
  return 0;
}

// wsl --unmount [DISK]: detaches one disk (a name resolves against the working folder) or all.
int Unmount(const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage(args[1]);
  Lock lock("attached");
  auto disks = AttachedDisks();
  if (args.empty()) {
    disks.clear();
  } else {
    std::string disk = fs::absolute(args[0]).lexically_normal();
    auto it = std::find(disks.begin(), disks.end(), disk);
    if (it == disks.end()) return FileNotFound("DetachDisk");
    disks.erase(it);
  }
  if (!SaveAttached(disks)) return kFailed;
  DetachDisksOtherThan(Root(), disks);
  Say(kOK);
  return 0;
}

// ---- the installed WSL: its version ("none": a WSL that knows no --version) ----

constexpr const char* kDefaultVersion = "2.1.5.0";
constexpr const char* kLatestVersion = "2.3.26.0";

std::string InstalledVersion() {
  std::string v = ReadText(Root() + "/wsl-version");
  return v.empty() ? kDefaultVersion : v;
}

std::string KernelRelease();

std::string KernelVersion() {
  std::string v = ReadText(Root() + "/kernel-version");
  return v.empty() ? KernelRelease() : v;
}

int Update(const std::vector<std::string>& args) {
  bool web = false;
  for (auto& a : args) {
    if (a == "--web-download") web = true;
    else return Usage(a);
  }
  if (web && InstalledVersion() == "none") return Usage("--web-download");
  if (ReadText(Root() + "/update-fails") == "1") {
    Say("The update could not be downloaded.\r\nError code: Wsl/UpdatePackage/E_FAIL\r\n");
    return kFailed;
  }
  fs::create_directories(Root());
  if (platform::atomicwriter::WriteFile(Root() + "/wsl-version", kLatestVersion, 0644)) return kFailed;
  Say("Installing: Windows Subsystem for Linux\r\nWindows Subsystem for Linux has been installed.\r\n");
  return 0;
}

int List(bool quiet) {
  auto names = Distros();
  if (names.empty()) {
    Say("Windows Subsystem for Linux has no installed distributions.\r\n");
    return 1;
  }
  std::string def = DefaultDistro();
  // The default comes first, as WSL lists it.
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n == def; });
  if (quiet) {
    std::string out;
    for (auto& n : names) out += n + "\r\n";
    Say(out);
    return 0;
  }
  size_t width = 4;
  for (auto& n : names) width = std::max(width, n.size());
  auto pad = [](std::string s, size_t w) { return s + std::string(w - std::min(w, s.size()), ' '); };
  std::string out = "  " + pad("NAME", width + 3) + pad("STATE", 16) + "VERSION\r\n";
  for (auto& n : names) {
    std::string version = ReadText(RegDir(n) + "/version");
    out += (n == def ? "* " : "  ") + pad(n, width + 3) + pad(Keeper(n) > 0 ? "Running" : "Stopped", 16) +
           (version.empty() ? "2" : version) + "\r\n";
  }
  Say(out);
  return 0;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() < 3) return Usage("--import");
  const std::string& name = args[0];
  std::string dir = fs::absolute(args[1]).lexically_normal();
  const std::string& tarball = args[2];
  std::string version = "2";
  for (size_t i = 3; i < args.size(); i++) {
    if (args[i] == "--version" && i + 1 < args.size() && (args[i + 1] == "1" || args[i + 1] == "2")) {
      version = args[++i];
    } else {
      return Usage(args[i]);
    }
  }
  if (!ValidName(name)) {
    Say("The distribution name is not valid.\r\nError code: Wsl/Service/RegisterDistro/E_INVALIDARG\r\n");
    return kFailed;
  }
  if (Registered(name)) {
    Say("A distribution with the supplied name already exists.\r\n"
        "Error code: Wsl/Service/RegisterDistro/ERROR_ALREADY_EXISTS\r\n");
    return kFailed;
  }
  if (!fs::is_regular_file(tarball)) {
    Say("The system cannot find the file specified.\r\nError code: Wsl/Service/RegisterDistro/ERROR_FILE_NOT_FOUND\r\n");
    return kFailed;
  }
  Say("Import in progress, this may take a few minutes.\r\n");
  std::error_code ec;
  fs::create_directories(dir + "/rootfs", ec);
  base::Command tar("tar", {"-xpf", tarball, "-C", dir + "/rootfs", "--numeric-owner"});
  auto [output, err] = tar.CombinedOutput();
  if (ec || err) {
    fs::remove_all(dir + "/rootfs", ec);
    Say("The archive could not be imported: " + (err ? output : ec.message()) +
        "\r\nError code: Wsl/Service/RegisterDistro/E_FAIL\r\n");
    return kFailed;
  }
  fs::create_directories(RegDir(name));
  platform::atomicwriter::WriteFile(RegDir(name) + "/version", version, 0644).IgnoreError();
  // The path goes last: it is what makes the distribution registered.
  if (auto werr = platform::atomicwriter::WriteFile(RegDir(name) + "/path", dir, 0644)) {
    Say(werr.Message() + "\r\n");
    return kFailed;
  }
  if (DefaultDistro().empty()) platform::atomicwriter::WriteFile(Root() + "/default", name, 0644).IgnoreError();
  RegisterInRegistry(name, dir, version);
  Say(kOK);
  return 0;
}

int Terminate(const std::string& name) {
  if (!Registered(name)) return NotFound();
  Lock lock(name);
  Stop(name);
  Say(kOK);
  return 0;
}

int Unregister(const std::string& name) {
  if (!Registered(name)) return NotFound();
  Say("Unregistering.\r\n");
  Lock lock(name);
  Stop(name);
  std::string dir = ReadText(RegDir(name) + "/path");
  UnregisterFromRegistry(name);
  std::error_code ec;
  fs::remove_all(dir + "/rootfs", ec);
  fs::remove_all(dir + "/vm", ec);
  fs::remove_all(RegDir(name), ec);
  fs::remove_all(RunDir(name), ec);
  if (ReadText(Root() + "/default") == name) {
    auto rest = Distros();
    if (rest.empty()) {
      fs::remove(Root() + "/default", ec);
    } else {
      platform::atomicwriter::WriteFile(Root() + "/default", rest.front(), 0644).IgnoreError();
    }
    SetDefaultInRegistry(rest.empty() ? "" : rest.front());
  }
  Say(kOK);
  return 0;
}

std::string KernelRelease() {
  utsname u{};
  uname(&u);
  return u.release;
}

}  // namespace

std::string ToUTF16LE(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = base::DecodeRune(s.substr(i));
    uint32_t cp = r;
    i += size;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

int Main(const std::vector<std::string>& args) {
  // A WSL service that does not answer, as tests make it.
  if (fs::exists(Root() + "/unresponsive")) {
    WriteAll(2, ToUTF16LE("Server execution failed\r\nError code: Wsl/0x80080005\r\n"));
    return kFailed;
  }
  if (args.empty()) return RunInside(DefaultDistro(), "", {});
  const std::string& first = args[0];
  if (first == "--version" || first == "-v") {
    if (InstalledVersion() == "none") return Usage(first);
    if (InstalledVersion() == "silent") return 0;
    Say("WSL version: " + InstalledVersion() + "\r\nKernel version: " + KernelVersion() +
        "\r\nWindows version: 10.0.22631.2861\r\n");
    return 0;
  }
  if (first == "--status") {
    std::string def = DefaultDistro();
    Say((def.empty() ? "" : "Default Distribution: " + def + "\r\n") + "Default Version: 2\r\nKernel version: " +
        KernelVersion() + "\r\n");
    return 0;
  }
  if (first == "--mount") return Mount({args.begin() + 1, args.end()});
  if (first == "--unmount") return Unmount({args.begin() + 1, args.end()});
  if (first == "--update") return Update({args.begin() + 1, args.end()});
  if (first == "-l" || first == "--list") {
    bool quiet = false;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "-q" || args[i] == "--quiet") {
        quiet = true;
      } else if (args[i] != "-v" && args[i] != "--verbose" && args[i] != "--all") {
        return Usage(args[i]);
      }
    }
    return List(quiet);
  }
  if (first == "--import") return Import({args.begin() + 1, args.end()});
  if (first == "--terminate" || first == "-t") return args.size() == 2 ? Terminate(args[1]) : Usage(first);
  if (first == "--unregister") return args.size() == 2 ? Unregister(args[1]) : Usage(first);

  // Entering a distribution: [-d NAME] [-u USER] then -e CMD..., or a command line for its shell.
  std::string distro, user;
  std::vector<std::string> argv;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if ((a == "-d" || a == "--distribution") && i + 1 < args.size()) {
      distro = args[++i];
    } else if ((a == "-u" || a == "--user") && i + 1 < args.size()) {
      user = args[++i];
    } else if (a == "-e" || a == "--exec") {
      if (i + 1 >= args.size()) return Usage(a);
      argv.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--") {
      argv = {"/bin/sh", "-c", base::Join({args.begin() + static_cast<long>(i) + 1, args.end()}, " ")};
      break;
    } else if (base::HasPrefix(a, "-")) {
      return Usage(a);
    } else {
      argv = {"/bin/sh", "-c", base::Join({args.begin() + static_cast<long>(i), args.end()}, " ")};
      break;
    }
  }
  if (distro.empty()) distro = DefaultDistro();
  if (!Registered(distro)) return NotFound();
  return RunInside(distro, user, argv);
}

}  // namespace norvak::wsl
