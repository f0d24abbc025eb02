/*
 * Runs the VM of one distribution from start to end: doRun picks a data provisioner, has
 * prepareEnvironment set everything up, starts the jump command under unshare and waits for it.
 * The preparation first makes a previous run leave, then takes over the pid file, shares folders
 * and guestlink, mounts the root and starts the servers. Destructors in doRun take this down in
 * reverse order of declaration, undoEnvironment after the servers have stopped, so the order of
 * its locals matters. The pid file links two runs: the next one signals the pid in it and waits
 * for that process to go.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/otel.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/common/pidfile/pidfile.h"
#include "osmason/pkg/common/sockets/sockets.h"
#include "osmason/pkg/kindling/crossdistro.h"
#include "osmason/pkg/kindling/kindling.h"
#include "osmason/pkg/kindling/porthandler.h"
#include "osmason/pkg/kindling/rootfs.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::kindling {
namespace {

namespace fs = std::filesystem;

logger::ComponentLogger log() { return logger::ComponentLogger(logger::ProcessLogger()); }

// The umask cuts the mode of new directories, so chmod sets it afterwards, on the last directory
// of the path only and also when that one existed already. A failing chmod is not reported.
base::Error mkdirAll(const std::string& path, mode_t mode, std::string_view what) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Wrap(base::PathErrno("mkdir", path, ec.value()), what);
  chmod(path.c_str(), mode);
  return {};
}

// Removes a file; a missing one is fine.
base::Error removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathErrno("remove", path, errno);
  return {};
}

}  // namespace

base::Result<pid_t> readPidFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // A missing file is returned unwrapped: waitForShutdown tells it from other failures with
    // IsNotExist and takes it as no previous run.
    if (errno == ENOENT) return base::PathErrno("open", path, errno);
    return base::Wrap(base::PathErrno("open", path, errno), "reading " + path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("reading %s", path);
  const std::string text(base::TrimSpace(ss.str()));
  auto pid = common::pidfile::Parse(text);
  if (!pid.ok()) return base::Errorf("parsing %s: %s", path, text);
  return *pid;
}

namespace {

// The shared folders come first and the stale mounts last, once the previous run has gone. A
// guestlink still mounted read-only from that run would make publishGuestlink's open for writing
// fail with EROFS.
base::Error doPreStartCleanup(const base::Context& ctx, const Layout& l, const std::string& distro,
                              const mountinfo::Table& table) {
  if (auto err = mkdirAll(l.GuestServices, 0755, "creating /run/guest-services")) return err;
  if (auto err = mkdirAll(l.HostServices, 0755, "creating /run/host-services")) return err;
  if (auto err = mkdirAll(l.Telemetry, 0755, "creating telemetry dir")) return err;
  if (auto err = removeFile(l.TraceContextFile())) return base::Wrap(err, "removing tracecontext file");
  if (auto err = waitForShutdown(ctx, l.PidFile)) return err;
  for (auto [path, what] : {std::pair{l.WslDistroProxyDest(distro), "unmounting wslDistroProxyDest"},
                            std::pair{l.WslCLIDest(distro), "unmounting wslCLIDest"}}) {
    if (table.contains(path) && umount2(path.c_str(), MNT_FORCE | MNT_DETACH) != 0) {
      return base::Wrap(base::PathErrno("unmount", path, errno), what);
    }
  }
  return {};
}

}  // namespace

// A file can be bound only over an existing file, so an empty one is made first and the program
// mounted on it. The folder around it must be there already: in a run, mountOrRemount has made it
// along with the shared socket folders.
base::Error publishGuestlink(const Layout& l, const std::string& distro) {
  const std::string dest = l.WslDistroProxyDest(distro);
  // O_NOFOLLOW refuses a symbolic link at dest, so that the truncation cannot hit a file
  // elsewhere.
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return base::Wrap(base::PathErrno("open", dest, errno), "creating wslDistroProxyDest");
  fchmod(fd, 0666);
  if (close(fd) != 0) return base::Wrap(base::PathErrno("close", dest, errno), "closing wslDistroProxyDest");
  if (mount(l.GuestlinkSource.c_str(), dest.c_str(), nullptr, MS_BIND | MS_RDONLY, nullptr) != 0) {
    return base::Wrap(base::PathErrno("mount", dest, errno), "mounting wslDistroProxyDest");
  }
  // A new bind takes no read-only flag: without this remount every distribution could rewrite
  // the program that all of them run as root.
  if (mount(nullptr, dest.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return base::Wrap(base::PathErrno("mount", dest, errno), "mounting wslDistroProxyDest");
  }
  return {};
}

namespace {

// The servers of corehost's calls, tasks that end the process when they fail. They stop when
// the run returns.
struct Servers {
  base::CancelFunc stop;
  base::Context ctx;
  // A cancel function used as a one-time signal: the port handler is given the function, the
  // router the context that it ends.
  base::CancelFunc portsRestored;
  base::Context restored;
  std::unique_ptr<netconn::SocketListener> crossDistro;
  std::unique_ptr<CrossDistroRouter> routes;
  std::unique_ptr<PortHandler> ports;  // its forwards live until the run returns
  std::atomic<bool> stopping{false};  // the run is over: their end is no failure
  base::Task portHandler, router;
  // The flag is set before anything is stopped, so that errors caused by the stopping itself do
  // not end the process. Both tasks hold a reference to this struct and are joined before its
  // members go. The function pointers are empty when the preparation failed early.
  ~Servers() {
    stopping = true;
    if (stop) stop();
    if (crossDistro) crossDistro->Close().IgnoreError();
    portHandler.Join();
    router.Join();
    // Called after the router has ended, so the router cannot take the end of the run for the
    // ports being restored.
    if (portsRestored) portsRestored();
  }
};

// Returns the descriptor of the engine's network namespace, which the caller must close. On
// failure it leaves behind what it has done so far: the destructors in doRun undo it.
base::Result<int> prepareEnvironment(const base::Context& ctx, const RunOptions& o, const Layout& l,
                                             const std::string& distro, disk::Provisioner& provisioner,
                                             Servers& servers) {
  auto [pctx, span] = telemetry::NamedSpan(ctx, "kindling.prepare");
  struct EndSpan {
    telemetry::Span& s;
    ~EndSpan() { s.End(); }
  } endSpan{span};

  // Read once, before anything is changed: the cleanup and both mountOrRemount calls look up in it
  // what an earlier run left mounted.
  auto table = mountinfo::Read();
  if (!table.ok()) return base::Wrap(table.error(), "error getting mount info");
  if (auto err = doPreStartCleanup(pctx, l, distro, *table)) return err;
  // Descendants whose parent dies now become children of this process, which is what lets
  // undoEnvironment collect them with wait.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return base::Wrap(base::Errno(errno), "failed to register process as a sub-reaper");
  }
  // Written only after doPreStartCleanup has seen the previous run go; earlier, it would overwrite
  // the pid that run has to be signalled by.
  if (auto err = common::pidfile::Write(l.PidFile, getpid())) return base::Wrap(err, "error creating pid file");
  if (auto err = mountOrRemount(*table, l.GuestServices, l.SharedGuestServices(distro))) return err;
  if (auto err = mountOrRemount(*table, l.HostServices, l.SharedHostServices(distro))) return err;
  log().Info("pre-bootstrap complete");
  if (auto err = publishGuestlink(l, distro)) return err;

  // Nothing until the engine's network namespace depends on the forwarding switch, nor it on
  // anything before: its command runs beside the mounts.
  base::Error forwarding;
  base::Task forward("ip forwarding", [&forwarding] { forwarding = enableIPForwarding(); });
  auto data = provisioner.Provision(pctx);
  if (!data.ok()) return base::Wrap(data.error(), "provisioning data");
  // The command-line tools are for the other distributions, not for the VM: their ISO is
  // mounted beside the VM's root. Both mount the host's drive at the same folder for their
  // copies, each until its copy is checked: mounted twice the mounts stack, and each unmount
  // takes one away, so that the drive stays there for whichever still reads from it.
  base::Error cli;
  base::Task cliTools;
  if (!o.cliIsoPath.empty()) {
    cliTools = base::Task("cli tools", [&cli, &pctx, &l, &data, &o, dest = l.WslCLIDest(distro)] {
      // The assignment inside the condition is meant: it keeps the error for the check after the
      // join.
      if ((cli = mkdirAll(dest, 0755, "mkdirall wslCLIDest"))) return;
      if (base::Error err = mountIso(pctx, l, *data, o.cliIsoPath, dest)) cli = base::Wrap(err, "mounting wslCLIDest");
    });
  }
  // An error is kept rather than returned here, because the cli tools task may still be running
  // with references to this function's locals. setupRootFS needs the mounted image as the lower
  // layer of its overlay, so it is skipped when the image failed.
  base::Error root = mountBaseImage(pctx, l, *data, o);
  if (!root) root = setupRootFS(l, *data);
  // Neither error may be read before this join. If both mounts failed, the one of the command-line
  // tools is returned.
  cliTools.Join();
  if (cli) return cli;
  if (root) return root;
  forward.Join();
  if (forwarding) return base::Wrap(forwarding, "preparing networking");

  auto netns = prepareNetworking();
  if (!netns.ok()) return base::Wrap(netns.error(), "preparing networking");
  const int fd = *netns;

  // Derived from ctx and not from pctx: the servers live on after the span of the preparation has
  // ended. The restored context hangs on neither, so the end of the run does not look like
  // restored ports.
  std::tie(servers.ctx, servers.stop) = base::WithCancel(ctx);
  std::tie(servers.restored, servers.portsRestored) = base::WithCancel(base::Context::Background());
  PortHandlerOptions po;
  po.SocketDir = l.GuestServices;
  po.ListPorts = BackendPortsLister(l.HostServices);
  // The descriptor and the options are captured by value, since the task goes on after this
  // function has returned; servers belongs to doRun and joins the task.
  servers.portHandler = base::Task("port handler", [&servers, fd, po] {
    auto err = runPortHandler(servers.ctx, servers.portsRestored, fd, po, &servers.ports);
    if (err && !servers.stopping) log().Fatal(err);
  });

  auto listener = common::sockets::NewUnixSocket(l.GuestServices + "/" + kCrossDistroSocket, 0);
  if (!listener.ok()) {
    close(fd);
    return listener.error();
  }
  // The IPC server accepts on the socket itself.
  auto* socketListener = dynamic_cast<netconn::SocketListener*>(listener->get());
  if (!socketListener) {
    close(fd);
    return base::Error::New("the cross-distribution socket is no socket listener");
  }
  // Ownership moves from the general pointer to the typed one, both of the same object. It is
  // released only after the cast succeeded, so a failed cast still frees the listener.
  listener->release();
  servers.crossDistro.reset(socketListener);
  // In other distributions the socket is opened and held as well, but no router is started on it.
  if (distro == kSystemDistro) {
    CrossDistroRouter::Options ro;
    ro.ServicesDir = l.GuestServices + "/distro-services";
    servers.routes = std::make_unique<CrossDistroRouter>(ro);
    servers.router = base::Task("cross-distro router", [&servers] {
      auto err = runCrossDistroServer(servers.ctx, *servers.crossDistro, servers.restored, *servers.routes);
      if (err && !servers.stopping) log().Fatal(err);
    });
  }
  return fd;
}


// The kernel takes values from -1000 to 1000, and a lower one makes the process a later choice
// when memory runs out. Processes started afterwards inherit it.
base::Error setOomScoreAdj(std::string_view value) {
  int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", "/proc/self/oom_score_adj", errno);
  ssize_t n = write(fd, value.data(), value.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (n < 0) return base::PathErrno("write", "/proc/self/oom_score_adj", err);
  return {};
}

}  // namespace

base::Error propagateTraceContext(const base::Context& ctx, const std::string& file) {
  const std::string tp = telemetry::MarshalToTraceParent(ctx);
  // No trace is no failure. The file stays absent then, as the cleanup before the start has
  // removed the one of an earlier run.
  if (tp.empty()) {
    log().Info("no traceparent to propagate");
    return {};
  }
  return writeTraceContext(file, tp);
}

base::Error writeTraceContext(const std::string& file, const std::string& traceparent) {
  if (auto err = platform::atomicwriter::WriteFile(file, "traceparent=" + traceparent, 0644)) {
    return base::Wrap(err, "write telemetry tracecontext");
  }
  return {};
}

// With WslShared as /mnt/host/wsl and the distribution norvak-desktop this is
// /mnt/host/wsl/norvak-desktop/shared-sockets/guest-services. The other three paths lie below the
// same distribution folder.
std::string Layout::SharedGuestServices(const std::string& distro) const {
  return WslShared + "/" + distro + "/shared-sockets/guest-services";
}
std::string Layout::SharedHostServices(const std::string& distro) const {
  return WslShared + "/" + distro + "/shared-sockets/host-services";
}
std::string Layout::WslDistroProxyDest(const std::string& distro) const { return WslShared + "/" + distro + "/guestlink"; }
std::string Layout::WslCLIDest(const std::string& distro) const { return WslShared + "/" + distro + "/cli-tools"; }

// Sends SIGINT again in every round, and the result of sending also tells whether the process is
// still there. With a limit of 10 s and a pause of 1 s, about ten signals go out before the
// timeout is returned as an error.
base::Error waitForShutdown(const base::Context& ctx, const std::string& pidFile, base::Duration limit,
                            base::Duration every) {
  auto pid = readPidFile(pidFile);
  // No pid file means nobody to wait for; one that cannot be read or parsed stops the start.
  if (!pid.ok()) return base::IsNotExist(pid.error()) ? base::Error() : pid.error();
  // Pids are used again, so a file left behind can name this very process, which would then
  // interrupt itself.
  if (*pid == getpid()) {
    log().Warnf("the previous kindling has the same pid as the current (%d). Assuming it exited.", *pid);
    if (auto err = removeFile(pidFile)) log().Warnf("removing %s: %v", pidFile, err);
    return {};
  }
  auto [wctx, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel stop(cancel);
  for (;;) {
    log().Infof("sending signal to the previous kindling (pid: %d) (current pid: %d)", *pid, getpid());
    // A pid whose process no longer runs kindling belongs to someone else now: that
    // kindling has gone.
    auto sent = common::pidfile::Signal(*pid, SIGINT);
    // An error from Signal counts as gone too.
    if (!sent.ok() || !*sent) {
      log().Info("previous bootstrap process has shutdown");
      return {};
    }
    if (wctx.WaitFor(every)) {
      log().Error("timeout waiting for previous bootstrap process");
      return wctx.Err();
    }
  }
}

// Writing -1 to an entry of binfmt_misc unregisters it. A missing entry is skipped, and a failure
// does not keep the remaining names from being tried: the errors are returned joined.
base::Error UninstallQEMU(const std::string& binfmtMisc) {
  std::vector<base::Error> errs;
  for (const char* name : {"arm", "mips64", "mips64le", "ppc64le", "riscv64", "s390x", "aarch64"}) {
    const std::string path = binfmtMisc + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) errs.push_back(base::Wrap(base::PathErrno("open", path, errno), "opening " + path));
      continue;
    }
    if (write(fd, "-1", 2) != 2) {
      errs.push_back(base::Wrap(base::PathErrno("write", path, errno), base::Sprintf("unregistering %s", name)));
    }
    close(fd);
  }
  return base::Join(std::move(errs));
}

// Goes on after each failure, since it also runs after a start that broke off halfway and some of
// this may never have been mounted. The provisioner may be null.
void undoEnvironment(const Layout& l, const std::string& distro, disk::Provisioner* provisioner) {
  // The root's /mnt shares its mounts with the distribution's own. Unless it is made private
  // first, the recursive unmount below would spread there and take those mounts away too.
  mount(nullptr, l.Root.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr);
  base::Command("umount", {"-Rdl", l.Root}).Run().IgnoreError();
  // The base image beneath the root's overlay: left mounted, every run would keep one more
  // loop device (and its mount) until the distribution stops.
  base::Command("umount", {"-dl", l.RootRO}).Run().IgnoreError();
  // Comes after the root's unmount, because the data is bound into the root as /var/lib.
  if (provisioner) {
    if (auto err = provisioner->Unprovision()) log().Warnf("unprovisioning data: %s", err);
  }
  std::string dataDistro = distro;
  // Only the matching part of the name is replaced, so anything before or after it is kept.
  if (auto at = dataDistro.find(kSystemDistro); at != std::string::npos) {
    dataDistro.replace(at, std::string_view(kSystemDistro).size(), "norvak-desktop-data");
  }
  base::Command("umount", {"-l", l.WslShared + "/" + dataDistro}).Run().IgnoreError();
  if (auto err = UninstallQEMU(l.BinfmtMisc)) log().Warnf("uninstalling binfmt_misc handlers: %v", err);
  // Orphans re-parented to this subreaper are collected before the run ends.
  for (;;) {
    int status;
    // Only ECHILD, no children left, ends the loop; an interrupted wait goes round again. It
    // blocks for as long as a child is still running.
    if (wait(&status) < 0 && errno == ECHILD) break;
  }
  // Removed last: a next run that finds no pid file starts at once, and would do so amid the
  // unmounting.
  if (auto err = removeFile(l.PidFile)) log().Warnf("removing %s: %v", l.PidFile, err);
}

base::Error doRun(const base::Context& ctx, const RunOptions& o, const Layout& l,
                  const ProvisionerFactory& provisioners) {
  // A refused adjustment is only logged; the run works without it.
  if (auto err = setOomScoreAdj("-999")) log().Infof("setting oom score adjustment for kindling: %v", err);
  const char* name = getenv("WSL_DISTRO_NAME");
  if (!name) return base::Error::New("missing WSL_DISTRO_NAME");
  const std::string distro = name;

  auto chosen = provisioners(o);
  if (!chosen.ok()) return chosen.error();
  std::unique_ptr<disk::Provisioner> provisioner = std::move(*chosen);
  // Declared after the provisioner and before the telemetry and the servers, so it runs when those
  // have ended and the provisioner still exists. The returns above it have nothing to undo.
  struct Undo {
    const Layout& l;
    const std::string& distro;
    disk::Provisioner* p;
    ~Undo() { undoEnvironment(l, distro, p); }
  } undo{l, distro, provisioner.get()};

  base::Context rctx = ctx;
  telemetry::ShutdownFunc shutdown;
  // Telemetry is set up only when the caller passed a valid trace parent, and a failure to do so
  // does not stop the run.
  if (auto sc = telemetry::ParseTraceParent(o.traceContext)) {
    rctx = telemetry::ContextWithRemoteSpanContext(ctx, *sc);
    telemetry::OTelConfig cfg;
    cfg.OTLPEndpoint = "unix://" + l.HostServices + "/system-telemetry.otlp.grpc.sock";
    auto s = telemetry::InitializeOTel(rctx, "kindling", cfg);
    if (!s.ok()) log().Warnf("setting up telemetry: %v", s.error());
    else shutdown = *s;
  }
  struct Shutdown {
    telemetry::ShutdownFunc& f;
    ~Shutdown() {
      if (!f) return;
      // A fresh context, as the run's own may already be cancelled here; 100 ms bound how long the
      // shutdown may hold up the exit.
      auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
      f(c);
      cancel();
    }
  } endTelemetry{shutdown};

  auto [sctx, span] = telemetry::NamedSpan(rctx, "kindling.run");
  struct EndSpan {
    telemetry::Span& s;
    ~EndSpan() { s.End(); }
  } endSpan{span};

  // Made before the preparation starts, so that servers already running are stopped when a later
  // step fails.
  Servers servers;
  auto netns = prepareEnvironment(sctx, o, l, distro, *provisioner, servers);
  if (!netns.ok()) return netns.error();
  struct CloseNetns {
    int fd;
    ~CloseNetns() { close(fd); }
  } closeNetns{*netns};

  if (auto err = propagateTraceContext(sctx, l.TraceContextFile())) return err;

  // The child's life is the VM's: it is not tied to the run's context, which SIGINT ends.
  base::Command unshare("unshare", {"-mpf", "--propagation=unchanged", "--kill-child", l.Self, "jump"});
  unshare.Stdout = base::Stdio::Inherit();
  unshare.Stderr = base::Stdio::Inherit();
  // The descriptor was opened close-on-exec and reaches the child only by being listed here.
  unshare.ExtraFiles = {*netns};
  log().Info("starting osmason container with unshare");
  if (auto err = unshare.Start()) return base::Wrap(err, "start jump");
  // This is the pid of unshare itself, which forks because of -f and stays as the parent of the
  // jump process.
  if (auto err = common::pidfile::Write(l.ParentPidFile, unshare.Pid())) {
    return base::Wrap(err, "error creating osmason parent pid file");
  }
  struct RemoveParentPid {
    const std::string& path;
    ~RemoveParentPid() {
      if (auto err = removeFile(path)) log().Errorf("error removing pid file at %s: %v", path, err);
    }
  } removeParentPid{l.ParentPidFile};

  // Ended before the wait, so that the span measures the start and not the VM's whole life; the
  // guard above serves the early returns.
  span.End();
  base::Error waited = unshare.Wait();
  // Death by a signal is the usual way to stop the VM and counts as success; an exit by itself
  // passes on its result.
  if (unshare.TermSignal() != 0) {
    log().Infof("unshare caught expected signal %s", base::ToLower(strsignal(unshare.TermSignal())));
    return {};
  }
  log().Infof("unshare returned: %s", waited);
  return waited;
}

}  // namespace norvak::osmason::kindling
