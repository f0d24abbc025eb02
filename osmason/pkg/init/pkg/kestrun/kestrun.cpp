/*
 * Keeps two daemons running as a pair. Start kills leftovers named by the pid files, launches the
 * manager and then the file-system daemon, and returns a function that blocks on their two death
 * queues and repeats the sequence when either delivers. Each launch registers a watcher that feeds
 * the daemon's queue. Readiness is judged by a pid file appearing, so stale pid files have to go
 * before a launch. The manager also gets an allow list, written to disk just before it starts. The
 * mutex guards the watcher list; the daemon descriptions are fixed by the constructor.
 */
#include "osmason/pkg/init/pkg/kestrun/kestrun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/atoi.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "osmason/pkg/common/logging/logging.h"

namespace norvak::osmason::init::kestrun {

namespace {

namespace fs = std::filesystem;

// Allocated once and never destroyed, so logging still works while other static objects are torn
// down.
const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("kestrun"));
  return *log;
}

// Wraps with %w so that the errno stays reachable through the added text: NotExist depends on it
// to tell a missing pid file from an unreadable one.
base::Result<std::string> ReadFile(const std::string& path) {
  auto out = base::ReadFile(path);
  if (!out.ok()) return base::Errorf("reading file %s: %w", path, out.error());
  return out;
}

bool NotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

// Entries that end the allow list in both the WSL and the other case, written in this order, one
// per line.
constexpr const char* kFixedTail[] = {"/lib,readonly", "/usr/libexec/norvak/norvak-init", "/etc/kind,readonly",
                                      "/run/containerd"};

}  // namespace

struct KestrunEngine::Daemon {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string pid_file;
};

// The distribution list is kept only under WSL and is otherwise replaced by an empty one. The
// manager must be pushed first, because Mgr and Fs pick their entries by position.
KestrunEngine::KestrunEngine(bool wsl_, std::vector<std::string> distros, Options opts)
    : wsl(wsl_), wslIntegratedDistros(wsl_ ? std::move(distros) : std::vector<std::string>{}), opts_(std::move(opts)) {
  if (!opts_.new_logger) opts_.new_logger = [](const std::string& name) { return common::logging::NewLogger(name); };
  daemons_.push_back({"kestrun-mgr",
                      opts_.mgr_program,
                      {"--syscont-mode=false", "--restrict-host-mounts", "--disable-shiftfs-precheck",
                       "--disable-ovfs-on-idmapped-mount"},
                      opts_.mgr_pid_file});
  daemons_.push_back({"kestrun-fs", opts_.fs_program, {"--allow-immutable-unmounts=false"}, opts_.fs_pid_file});
}

KestrunEngine::~KestrunEngine() {
  std::list<Watcher> watchers;
  {
    // The list is emptied under the lock but destroyed after it is released, so m_ is not held
    // while daemons are being killed and reaped.
    std::lock_guard lock(m_);
    watchers.swap(watchers_);
  }
  watchers.clear();  // a daemon still running is killed and reaped as its wait goes
}

const KestrunEngine::Daemon& KestrunEngine::Mgr() const { return daemons_[0]; }
const KestrunEngine::Daemon& KestrunEngine::Fs() const { return daemons_[1]; }

base::Result<RunFunc> KestrunEngine::Start() {
  // Has to come before the launches: a pid file left from an earlier run would satisfy the
  // readiness wait at its first look, before the new daemon had written anything.
  stopDaemons();
  Log().Info("starting kestrun daemons ...");
  auto mgr = initializeMgr();
  if (!mgr) return base::Errorf("initialising kestrun-mgr: %w", mgr.error());
  auto fsq = initializeFs();
  if (!fsq) return base::Errorf("initialising kestrun-fs: %w", fsq.error());
  Log().Info("kestrun daemons ready");
  // The returned function holds a bare pointer to the engine, so the engine must outlive every
  // call of it. The queues are shared pointers and are copied in.
  return RunFunc([this, m = *mgr, f = *fsq](const base::Context& ctx) { return Run(ctx, m, f); });
}

// Blocks until the context ends or a restart fails. One death is enough to replace both daemons:
// if the file-system daemon dies, stopDaemons also kills the manager, whose death then lands in
// the old manager queue. That queue is dropped below, so the deliberate kill does not cause a
// second restart.
base::Error KestrunEngine::Run(const base::Context& ctx, DeathQueue mgr, DeathQueue fsq) {
  while (true) {
    std::optional<base::Error> died;
    const char* who = nullptr;
    int got = base::Select(ctx, {base::SelectCase::Recv<base::Error>(*fsq, [&](std::optional<base::Error> e) {
                                   // An empty optional carries no error, so a default one stands
                                   // in and the dereference in the log line below stays valid.
                                   died = e.value_or(base::Error());
                                   who = "kestrun-fs";
                                 }),
                                 base::SelectCase::Recv<base::Error>(*mgr, [&](std::optional<base::Error> e) {
                                   died = e.value_or(base::Error());
                                   who = "kestrun-mgr";
                                 })});
    // A negative result means the context ended and not a queue. The daemons are left running;
    // they end with the engine.
    if (got < 0) return ctx.Err();
    Log().Warnf("%s died with error: %v", who, *died);
    stopDaemons();
    Log().Info("restarting kestrun daemons ...");
    auto m = initializeMgr();
    if (!m) {
      Log().Warnf("re-initializing kestrun-mgr: %v", m.error());
      return m.error();
    }
    auto f = initializeFs();
    if (!f) {
      Log().Warnf("re-initializing kestrun-fs: %v", f.error());
      return f.error();
    }
    Log().Info("kestrun daemons ready");
    // Swapped only after both daemons are up, so the next Select listens to the new pair alone.
    mgr = *m;
    fsq = *f;
  }
}

base::Result<DeathQueue> KestrunEngine::initializeMgr() {
  auto cmd = startMgr();
  if (!cmd) return base::Errorf("starting kestrun-mgr: %w", cmd.error());
  return initialize(Mgr(), *cmd, "waiting for kestrun manager to be ready: %w");
}

base::Result<DeathQueue> KestrunEngine::initializeFs() {
  auto cmd = startFs();
  if (!cmd) return base::Errorf("starting kestrun-fs: %w", cmd.error());
  return initialize(Fs(), *cmd, "waiting for kestrun-fs to be ready: %w");
}

// Registers the death watcher first and then waits for the pid file, so a daemon that dies while
// starting is noticed. Its error is taken from the queue here and becomes the result; a later
// death stays in the queue for Run. If the time runs out with no death reported, the daemon counts
// as ready.
base::Result<DeathQueue> KestrunEngine::initialize(const Daemon& d, std::shared_ptr<base::Command> cmd,
                                                   const char* ready_error) {
  auto death = std::make_shared<base::Channel<base::Error>>(1);
  auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), opts_.ready_timeout);
  base::ScopedCancel release(rcancel);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(m_);
    // Drops watchers whose daemon is already gone; without this the list would grow by two with
    // every restart.
    std::erase_if(watchers_, [](const Watcher& w) { return w.done->load(); });
    // The wait hands over one result, which nobody may read any more (a queue of one slot).
    Watcher& w = watchers_.emplace_back(Watcher{cmd, {}, done});
    // The order inside the callback matters. The error is queued before cancel ends the readiness
    // wait, so the TryRecv after that wait finds it. The done flag is set last, since from then on
    // another initialize may erase this watcher. A clean exit is turned into an error too, as
    // these daemons are not expected to finish.
    w.exit = cmd->WaitAsync(d.name == Mgr().name ? "kestrun-mgr watcher" : "kestrun-fs watcher",
                            [death, done, name = d.name, cancel = rcancel](base::Error err) {
                              if (!err) err = base::Errorf("%s unexpectedly quit", name);
                              death->TrySend(err);
                              cancel();
                              done->store(true);
                            });
  }
  waitForProcessToBeReady(rctx, d.name);
  if (auto err = death->TryRecv()) return base::Errorf(ready_error, *err);
  return death;
}

// Returns nothing: found, unreadable and timed out all simply end the wait, and initialize decides
// by the death queue alone. With the default options it looks about once a second for ten seconds.
void KestrunEngine::waitForProcessToBeReady(const base::Context& ctx, const std::string& name) {
  Log().Infof("waiting for %s ...", name);
  const Daemon* d = name == Mgr().name ? &Mgr() : name == Fs().name ? &Fs() : nullptr;
  if (!d) return;
  while (!ctx.IsDone()) {
    auto pid = readPidFile(d->pid_file);
    if (pid) {
      Log().Infof("%s process ready", name);
      return;
    }
    // Only a missing file is worth another look; any other failure is logged and ends the wait.
    if (!NotExist(pid.error())) {
      Log().Warnf("reading %s pid file: %v", name, pid.error());
      return;
    }
    // Ends early when the context does, be it by the timeout or by the watcher's cancel on a
    // death.
    if (ctx.WaitFor(opts_.ready_poll)) break;
  }
  Log().Infof("%s wait canceled", name);
}

void KestrunEngine::stopDaemons() {
  Log().Info("stopping kestrun daemons ...");
  stopMgr();
  stopFs();
}

void KestrunEngine::stopMgr() { stop(Mgr()); }
void KestrunEngine::stopFs() { stop(Fs()); }

// Kills a daemon through its pid file and not through the watcher's command, so daemons left by an
// earlier process are reached as well. Nothing here waits for the process to be gone.
void KestrunEngine::stop(const Daemon& d) {
  auto pid = readPidFile(d.pid_file);
  if (!pid) {
    if (NotExist(pid.error())) {
      Log().Warnf("no %s pidfile: assuming %s is not running", d.name, d.name);
    } else {
      Log().Warnf("unable to read %s pidfile: %v", d.name, pid.error());
    }
    return;
  }
  // Removed before the kill and whether or not the pid still belongs to the daemon, so that the
  // next readiness wait can only find a file written by the new process.
  if (auto err = removePidFile(d.pid_file)) Log().Warnf("unable to remove stale pidfile %s: %v", d.pid_file, err);
  // A pid file outlives its process: only a process that runs the daemon's program is killed.
  if (isKestrunPid(d.name, *pid)) {
    if (d.name == Mgr().name) {
      Log().Infof("Sending SIGKILL to kestrun-mgr's pid %d", *pid);
    } else {
      Log().Infof("Sending SIGKILL to kestrun-fs pid %d", *pid);
    }
    if (::kill(*pid, SIGKILL) != 0) Log().Warnf("sending SIGKILL to pid %d: %v", *pid, base::Errno(errno));
  }
}

base::Result<pid_t> KestrunEngine::readPidFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  std::string_view s = *text;
  // Strips a single line end: "1234\n" gives 1234, while "1234\n\n" keeps one and fails to parse.
  if (s.ends_with("\n")) s.remove_suffix(1);
  auto v = base::Atoi<int64_t>(s);
  if (!v.ok()) return v.error();
  // Checked on the 64-bit value, before the cast narrows it: 99999999999 would otherwise become
  // pid 1215752191.
  if (*v <= 0 || *v > INT32_MAX) {
    // Zero or a negative id would make kill(2) reach a whole process group.
    return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s));
  }
  return static_cast<pid_t>(*v);
}

// Compares the file name of the running program with the daemon's name, so the program must be
// installed under exactly that name. If the link cannot be read, for instance because the process
// has ended, the answer is false and nothing is killed.
bool KestrunEngine::isKestrunPid(const std::string& name, pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink(base::Sprintf("/proc/%d/exe", pid), ec);
  if (ec) return false;
  std::string base = exe.filename().string();
  if (base == name) return true;
  Log().Infof("pid %d is not associated to process %s: %s", pid, name, base);
  return false;
}

base::Error KestrunEngine::removePidFile(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error for remove_all.
  fs::remove_all(path, ec);
  if (ec) return base::Errorf("removing stale pidfile %s: %w", path, base::Errno(ec.value()));
  return {};
}

base::Result<std::shared_ptr<base::Command>> KestrunEngine::startMgr() { return launch(Mgr(), true); }
base::Result<std::shared_ptr<base::Command>> KestrunEngine::startFs() { return launch(Fs(), false); }

base::Result<std::shared_ptr<base::Command>> KestrunEngine::launch(const Daemon& d, bool is_mgr) {
  auto fd = opts_.new_logger(d.name);
  if (!fd) return base::Errorf("creating logger: %w", fd.error());
  // Closes this side's descriptor on every return, a successful start included, as the logger
  // leaves closing to its caller.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{*fd};
  // Not bound to any context: the daemons outlive the task that starts them.
  auto cmd = std::make_shared<base::Command>(d.program, d.args);
  cmd->Stdout = base::Stdio::Fd(*fd);
  cmd->Stderr = base::Stdio::Fd(*fd);
  if (is_mgr) {
    auto shift = ReadFile(opts_.user_ns_id_shift);
    if (!shift) return shift.error();
    // The comparison is exact: "yes" followed by a line end is not "yes" and adds the flag. A
    // missing file fails the launch.
    if (*shift != "yes") cmd->Args.push_back("--disable-shiftfs-on-fuse");
    if (auto err = configRestrictedMountsWhitelist(*cmd)) return base::Errorf("configuring restricted mounts whitelist: %w", err);
  }
  // Joined after the manager's extra arguments are added, so the log and the error show the full
  // command.
  std::string line = base::Join(cmd->Args, " ");
  Log().Infof("starting %s with environment %s", line, "");
  if (auto err = cmd->Start()) return base::Errorf("launching %s: %w", line, err);
  return cmd;
}

// Builds the list from the machine's kind, writes it, and adds the argument naming it only once
// the write has succeeded, so the manager is not pointed at a partial list. Under WSL the sharing
// files are not read at all.
base::Error KestrunEngine::configRestrictedMountsWhitelist(base::Command& cmd) {
  std::string content;
  if (wsl) {
    content = getWslNorvakSocketProxyPaths();
    for (const char* l : {"/run/desktop/mnt/host/c", "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts"}) {
      content += std::string(l) + "\n";
    }
  } else {
    auto mode = ReadFile(opts_.sharing_mode);
    if (!mode) return mode.error();
    if (*mode == "hostfold") {
      auto exports = ReadFile(opts_.hostfold_exports);
      if (!exports) return exports.error();
      // The added line end keeps the next entry apart when the exports lack one; when they have
      // one, the list gets an empty line.
      content = *exports + "\n";
    } else {
      content = "/host_mnt\n";
    }
    content += "/run/syncwright-file-shares\n";
  }
  for (const char* l : kFixedTail) content += std::string(l) + "\n";
  content += "/run/guest-services/norvak.container-proxy.sock\n";

  // A plain mkdir sets the mode at once. If the parent is missing it fails, and the fallback
  // creates the whole chain and then narrows the last folder to its owner.
  if (::mkdir(opts_.whitelist_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    fs::create_directories(opts_.whitelist_dir, ec);
    if (ec) return base::Errorf("creating directory %s: %w", opts_.whitelist_dir, base::Errno(ec.value()));
    fs::permissions(opts_.whitelist_dir, fs::perms::owner_all, ec);
  }
  std::string path = whitelistPath();
  // O_TRUNC replaces the list of an earlier start, and O_NOFOLLOW makes the open fail if the path
  // is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("writing file %s: %w", path, base::PathErrno("open", path, errno));
  base::Error err;
  // A write may take only part of the text, so the loop goes on from the offset reached and
  // retries when a signal interrupts it.
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("writing file %s: %w", path, base::PathErrno("write", path, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) return err;
  cmd.Args.push_back("--rhm-whitelist=" + path);
  Log().Infof("configured kestrun restricted host mounts whitelist: %s", content);
  return {};
}

// One socket path per distribution: "Ubuntu" gives
// /run/guest-services/Ubuntu.norvak.container-proxy.sock. Empty outside WSL, where the constructor
// drops the names.
std::string KestrunEngine::getWslNorvakSocketProxyPaths() const {
  std::string out;
  for (const auto& d : wslIntegratedDistros) out += "/run/guest-services/" + d + ".norvak.container-proxy.sock\n";
  return out;
}

}  // namespace norvak::osmason::init::kestrun
