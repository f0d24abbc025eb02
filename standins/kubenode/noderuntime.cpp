#include "standins/kubenode/noderuntime.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json_path.h"
#include "base/strings.h"
#include "platform/atomicwriter.h"
#include "platform/beneath.h"

extern char** environ;

namespace norvak::standins::kubenode {

namespace {

namespace fs = std::filesystem;
using base::json::Any;
using base::json::TextsAt;

constexpr const char* kSpec = "spec.json";
constexpr const char* kPid = "pid";
constexpr const char* kLog = "container.log";
// An image's configuration and a log are read whole; neither grows beyond these.
constexpr size_t kMaxConfig = 1 << 20;
constexpr size_t kMaxLog = 4 << 20;
// How long a readiness command may take before it counts as failed.
constexpr auto kExecTimeout = std::chrono::seconds(10);

}  // namespace

base::Result<std::string> ImageFolder(const std::string& images, const std::string& ref) {
  std::string repo = ref, tag = "latest";
  if (auto at = ref.find('@'); at != std::string::npos) {
    repo = ref.substr(0, at), tag = ref.substr(at + 1);
  } else if (auto colon = ref.rfind(':'); colon != std::string::npos && ref.find('/', colon) == std::string::npos) {
    repo = ref.substr(0, colon), tag = ref.substr(colon + 1);
  }
  auto plain = [](const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    }
    return true;
  };
  auto parts = base::Split(repo, "/");
  parts.push_back(tag);
  for (const auto& p : parts) {
    if (!plain(p)) return base::Errorf("invalid image reference %q", ref);
  }
  return images + "/" + base::Join(parts, "/");
}

namespace {

// The image's environment, then the container's, a later entry replacing an earlier one of the
// same name.
std::vector<std::string> mergeEnv(std::vector<std::string> env, const std::vector<std::string>& more) {
  for (const auto& e : more) {
    const std::string name = e.substr(0, e.find('='));
    bool replaced = false;
    for (auto& old : env) {
      if (old.substr(0, old.find('=')) == name) old = e, replaced = true;
    }
    if (!replaced) env.push_back(e);
  }
  return env;
}

std::string randomID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::Sprintf("%016x%016x", rng(), rng());
}

// A failed step of the container's start, on the container's log, and the status it exits with.
[[noreturn]] void die(const std::string& step) {
  std::fprintf(stderr, "kubox pod: %s: %s\n", step.c_str(), std::strerror(errno));
  std::fflush(stderr);
  ::_exit(127);
}

void mountOrDie(const char* source, const std::string& target, const char* type, unsigned long flags, const char* data) {
  if (::mount(source, target.c_str(), type, flags, data) != 0) die("mounting " + target);
}

// The folder rel below the root open as rootFd, made where missing, each step taken without
// following a link: a link the container's root holds never leads a mount out of it.
int folderIn(int rootFd, const std::string& rel) {
  int fd = ::dup(rootFd);
  for (const auto& part : base::Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EINVAL;
      ::close(fd);
      return -1;
    }
    ::mkdirat(fd, part.c_str(), 0755);
    int next = platform::OpenBeneath(fd, part, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}

// A file of the root open as rootFd (made where missing, beside no link) to bind a device on.
int fileIn(int rootFd, const std::string& dir, const std::string& name) {
  int d = folderIn(rootFd, dir);
  if (d < 0) return -1;
  int fd = ::openat(d, name.c_str(), O_CREAT | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(d);
  return fd;
}

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The capabilities an engine leaves a container that is not privileged; the node is privileged,
// and a pod with all of its capabilities could mount its way out of its namespaces.
constexpr int kDefaultCapabilities[] = {CAP_CHOWN,  CAP_DAC_OVERRIDE, CAP_FOWNER,           CAP_FSETID,
                                        CAP_KILL,   CAP_SETGID,       CAP_SETUID,           CAP_SETPCAP,
                                        CAP_NET_BIND_SERVICE,         CAP_SYS_CHROOT,       CAP_SETFCAP};

void dropCapabilities() {
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap) >= 0; cap++) {
    if (std::find(std::begin(kDefaultCapabilities), std::end(kDefaultCapabilities), cap) != std::end(kDefaultCapabilities)) {
      continue;
    }
    if (::prctl(PR_CAPBSET_DROP, cap) != 0) die("dropping capability " + std::to_string(cap));
  }
}

// The container's process, pid 1 of its namespaces: its root, its devices and binds, then the
// command. Runs in the shim's child, which nothing else shares.
[[noreturn]] void container(const Any& spec) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string dir = spec.value("dir", ""), lower = spec.value("root", "");
  const std::string root = dir + "/root";
  mountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  for (const char* d : {"/upper", "/work", "/root"}) {
    if (::mkdir((dir + d).c_str(), 0755) != 0 && errno != EEXIST) die("making " + dir + d);
  }
  const std::string layers = "lowerdir=" + lower + ",upperdir=" + dir + "/upper,workdir=" + dir + "/work";
  mountOrDie("overlay", root, "overlay", 0, layers.c_str());
  const std::string host = spec.value("hostname", "");
  if (::sethostname(host.c_str(), std::min<size_t>(host.size(), 63)) != 0) die("setting the host name");
  int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) die("opening " + root);
  int proc = folderIn(rootFd, "proc");
  if (proc < 0) die("making /proc");
  mountOrDie("proc", fdPath(proc), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  int dev = folderIn(rootFd, "dev");
  if (dev < 0) die("making /dev");
  mountOrDie("tmpfs", fdPath(dev), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
  ::close(dev);
  for (const char* d : {"null", "zero", "full", "random", "urandom"}) {
    int f = fileIn(rootFd, "dev", d);
    if (f < 0) die(std::string("making /dev/") + d);
    mountOrDie((std::string("/dev/") + d).c_str(), fdPath(f), nullptr, MS_BIND, nullptr);
    ::close(f);
  }
  for (const auto& b : spec.value("binds", Any::array())) {
    const std::string target = b.value("target", "");
    int t = folderIn(rootFd, target);
    if (t < 0) die("making the mount point " + target);
    const std::string source = b.value("source", "");
    mountOrDie(source.c_str(), fdPath(t), nullptr, MS_BIND | MS_REC, nullptr);
    ::close(t);
    if (b.value("readOnly", false)) {
      // The remount is of the bind just made: the walk again ends on it, not on the folder below.
      t = folderIn(rootFd, target);
      if (t < 0) die("reaching the mount " + target);
      mountOrDie(nullptr, fdPath(t), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
      ::close(t);
    }
  }
  if (::chdir(root.c_str()) != 0) die("entering " + root);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) die("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) die("leaving the node's root");
  if (::chdir("/") != 0) die("entering /");
  // The command runs as root: its capabilities on exec are those the bounding set leaves.
  if (!spec.value("privileged", false)) dropCapabilities();
  std::vector<std::string> argv = TextsAt(spec, {"argv"}), env = TextsAt(spec, {"env"});
  if (argv.empty()) {
    errno = EINVAL;
    die("no command");
  }
  ::clearenv();
  for (auto& e : env) ::putenv(e.data());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  die("running " + argv[0]);
}

int waitFor(pid_t child) {
  int st = 0;
  while (::waitpid(child, &st, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int RunPodShim(const std::string& specPath) {
  auto text = base::ReadFileLimited(specPath, kMaxConfig);
  if (!text.ok()) return std::fprintf(stderr, "kubox pod: %s\n", text.error().Message().c_str()), 127;
  const Any spec = Any::parse(*text, nullptr, false);
  if (!spec.is_object()) return std::fprintf(stderr, "kubox pod: %s is no JSON object\n", specPath.c_str()), 127;
  // Only the child goes into the new namespaces: the shim stays where this program's own
  // threads (a sanitizer's among them) expect to be.
  const long child = ::syscall(SYS_clone, SIGCHLD | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC, 0, 0, 0, 0);
  if (child < 0) die("starting the container's first process");
  if (child == 0) container(spec);
  // A probe enters the container's namespaces through this process id.
  if (auto err = platform::atomicwriter::WriteRunFile(spec.value("dir", "") + "/" + kPid, std::to_string(child), 0644)) {
    std::fprintf(stderr, "kubox pod: %s\n", err.Message().c_str());
  }
  return waitFor(static_cast<pid_t>(child));
}

int EnterPod(const std::string& podDir, const std::vector<std::string>& argv) {
  auto pid = base::ReadFileLimited(podDir + "/" + kPid, 32);
  auto text = base::ReadFileLimited(podDir + "/" + kSpec, kMaxConfig);
  if (!pid.ok() || !text.ok() || argv.empty()) {
    return std::fprintf(stderr, "kubox pod: no running container in %s\n", podDir.c_str()), 127;
  }
  // What runs in the container has the container's capabilities.
  const Any spec = Any::parse(*text, nullptr, false);
  // A child enters the namespaces, and its own child runs the command in them: this process
  // stays in its own.
  const pid_t enter = ::fork();
  if (enter < 0) die("fork");
  if (enter > 0) return waitFor(enter);
  // Every namespace is opened before the first is entered: /proc is the node's only until then.
  std::vector<int> fds;
  for (const char* ns : {"ipc", "uts", "pid", "mnt"}) {
    int fd = ::open(("/proc/" + std::string(base::TrimSpace(*pid)) + "/ns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(std::string("opening the container's ") + ns + " namespace");
    fds.push_back(fd);
  }
  for (int fd : fds) {
    if (::setns(fd, 0) != 0) die("entering the container's namespaces");
    ::close(fd);
  }
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    if (::chdir("/") != 0) die("entering /");
    if (!spec.value("privileged", false)) dropCapabilities();
    ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    die("running " + argv[0]);
  }
  ::_exit(waitFor(child));
}

base::Result<std::shared_ptr<PodProcess>> NodeRuntime::Start(const std::string& ns, const std::string& name,
                                                              const PodContainer& c) {
  if (o_.images.empty()) return base::Error::New("no container runtime on this node");
  auto folder = ImageFolder(o_.images, c.image);
  if (!folder.ok()) return folder.error();
  auto config = base::ReadFileLimited(*folder + "/config.json", kMaxConfig);
  if (!config.ok()) return base::Errorf("image %q is not present on this node", c.image);
  const Any image = Any::parse(*config, nullptr, false);
  if (!image.is_object()) return base::Errorf("image %q has no readable configuration", c.image);
  // As the kubelet puts a pod's command over the image's: the command replaces the entry
  // point (and drops its arguments), the arguments replace the image's.
  std::vector<std::string> argv = c.command.empty() ? TextsAt(image, {"Entrypoint"}) : c.command;
  const std::vector<std::string> args = !c.args.empty() || !c.command.empty() ? c.args : TextsAt(image, {"Cmd"});
  argv.insert(argv.end(), args.begin(), args.end());
  if (argv.empty()) return base::Errorf("no command specified for the container of pod %q", name);

  std::shared_ptr<PodProcess> p(new PodProcess());
  p->id_ = randomID();
  p->dir_ = o_.runDir + "/" + p->id_;
  p->shim_ = o_.shim;
  std::error_code ec;
  fs::create_directories(p->dir_, ec);
  if (ec) return base::Errorf("making %s: %s", p->dir_, ec.message());
  Any binds = Any::array();
  for (const auto& b : c.binds) binds.push_back(Any{{"source", b.source}, {"target", b.target}, {"readOnly", b.readOnly}});
  const Any spec{{"dir", p->dir_},
                 {"root", *folder + "/rootfs"},
                 {"hostname", name},
                 {"argv", argv},
                 {"env", mergeEnv(TextsAt(image, {"Env"}), c.env)},
                 {"binds", binds},
                 {"privileged", c.privileged},
                 {"namespace", ns}};
  if (auto err = platform::atomicwriter::WriteRunFile(p->dir_ + "/" + kSpec, spec.dump(), 0600)) return err;
  int log = ::open((p->dir_ + "/" + kLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return base::Errorf("opening the container's log: %s", std::strerror(errno));
  p->shimCmd_ = std::make_unique<base::Command>(o_.shim, std::vector<std::string>{"--kubox-pod", p->dir_ + "/" + kSpec});
  p->shimCmd_->Args[0] = "kubelet";
  p->shimCmd_->Stdin = base::Stdio::Null();
  p->shimCmd_->Stdout = base::Stdio::Fd(log);
  p->shimCmd_->Stderr = base::Stdio::Fd(log);
  base::Error started = p->shimCmd_->Start();
  ::close(log);
  if (started) return base::Errorf("starting the container's shim: %w", started);
  p->wait_ = p->shimCmd_->WaitAsync("kubox pod shim", [exited = p->exited_](base::Error) { exited->store(true); });
  return p;
}

PodProcess::~PodProcess() { Remove(); }

bool PodProcess::Exec(const std::vector<std::string>& argv) const {
  if (!Running()) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExecTimeout);
  std::vector<std::string> args{"--kubox-pod-enter", dir_, "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  base::Command enter(ctx, shim_, args);
  enter.Args[0] = "kubelet";
  enter.Stdin = base::Stdio::Null();
  enter.Stdout = base::Stdio::Null();
  enter.Stderr = base::Stdio::Null();
  const bool ok = !enter.Run();
  cancel();
  return ok;
}

base::Result<std::string> PodProcess::Logs(long tail) const {
  auto text = base::ReadFileLimited(dir_ + "/" + kLog, kMaxLog);
  if (!text.ok()) return text.error();
  if (tail < 0) return *text;
  std::deque<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
    lines.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
    if (static_cast<long>(lines.size()) > tail) lines.pop_front();
  }
  std::string out;
  for (auto l : lines) out.append(l);
  return out;
}

void PodProcess::Remove() {
  if (shimCmd_) {
    // The shim's end takes the container's first process with it, and so its namespace.
    wait_.Reset();
    shimCmd_.reset();
  }
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  dir_.clear();
}

}  // namespace norvak::standins::kubenode
