/*
 * Runs the proxy of a user's distribution and stops an earlier one through its pid file. runProxy
 * opens the engine and command-line sockets, builds the router from newRouterConfig, links the
 * command-line tools and then waits for a signal or for the end of a server. Beside it, a task
 * keeps the published binds in step with the engine: it connects, synchronises once, then follows
 * the event stream and starts over when that breaks. The mount manager is shared by this task, the
 * router's rewriter and the cross-distribution service, and one context ends the tasks.
 */
#include "osmason/pkg/guestlink/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/backend/analytics/analytics.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/exposer/exposer.h"
#include "platform/netconn/conn.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/proxy/http.h"
#include "common/pkg/proxy/lock/lock.h"
#include "common/pkg/proxy/ports_rewriter.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"
#include "engineclient/client/client.h"
#include "engineclient/client/events.h"
#include "engineclient/errdefs/errdefs.h"
#include "osmason/pkg/common/homedir/homedir.h"
#include "osmason/pkg/common/pidfile/pidfile.h"
#include "osmason/pkg/common/sockets/sockets.h"
#include "osmason/pkg/guestlink/apicalls.h"
#include "osmason/pkg/guestlink/cliproxy.h"
#include "osmason/pkg/guestlink/clitools.h"
#include "osmason/pkg/guestlink/crossdistro.h"
#include "osmason/pkg/guestlink/log.h"
#include "osmason/pkg/guestlink/mounts.h"
#include "osmason/pkg/guestlink/rewriter.h"
#include "platform/atomicwriter.h"

namespace norvak::osmason::guestlink {

namespace fs = std::filesystem;
namespace ec = engineclient::client;
namespace types = engineclient::api::types;

base::Result<std::unique_ptr<proxy::ConnWriteCloser>> wslDialer::Dial(const base::Context& ctx) {
  // The socket package takes an address with a scheme, whereas HTTPDial hands over the bare path.
  auto c = socket::DialUnixConn(ctx, "unix://" + socketPath_);
  if (!c.ok()) return c.error();
  return std::unique_ptr<proxy::ConnWriteCloser>(std::move(*c));
}

httpclient::DialContextFunc wslDialer::HTTPDial() const {
  // Copied, so the returned function stays valid after the dialer is gone. It ignores the network
  // and address it is called with and goes to this socket whatever host the client names.
  std::string path = socketPath_;
  return [path](const base::Context& ctx, const std::string&, const std::string&) {
    return httpclient::NetDialer()(ctx, "unix", path);
  };
}

std::function<proxy::Settings()> settingsProvider(const Options& opts) {
  // Read once and captured by value: the getter does not depend on the lifetime of opts, and a
  // later change to opts does not show in it.
  bool kube = opts.showKubeSystemContainers, isolation = opts.useSealcell;
  return [kube, isolation] {
    proxy::Settings s;
    s.ShowKubernetesSystemContainers = kube;
    s.ContainerIsolation = isolation;
    return s;
  };
}

// ---- the pid file ----

base::Error writePidFile(const std::string& path) {
  if (auto err = common::pidfile::Write(path, ::getpid())) return base::Errorf("writing pid file %s: %w", path, err);
  return {};
}

base::Result<int> readPidFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Keeps the errno inside the error, because killProxy tells a missing file from other failures
  // by ENOENT.
  if (fd < 0) return base::PathErrno("open", path, errno);
  std::string text;
  char buf[64];
  // The loop stops taking data once 64 bytes are held, which bounds the text for a file of any
  // length: at most 63 bytes plus one full buffer, 127 in all.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 64) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto pid = common::pidfile::Parse(text);
  if (!pid.ok()) return base::Errorf("parsing '%s' from %s: %w", text, path, pid.error());
  return static_cast<int>(*pid);
}

void removePidFile(const std::string& path) {
  // A file that is already gone is the wanted state, and any other failure is only logged, so that
  // shutdown goes on.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Log().Warnf("removing %s: %v", path, base::Errno(errno));
}

// Having nothing to stop counts as success: no pid file, or a pid that now belongs to another
// program. A file that can't be read or parsed is an error.
base::Error killProxy(const std::string& pidFile) {
  auto pid = readPidFile(pidFile);
  if (!pid.ok()) {
    if (base::ErrnoOf(pid.error()) == ENOENT) {
      Log().Info("no existing Norvak Desktop service detected");
      return {};
    }
    return pid.error();
  }
  // A proxy that died without clean-up leaves its file, and its pid may be another process's
  // by now: only a process that runs this program is signalled.
  auto sent = common::pidfile::Signal(*pid, SIGTERM);
  if (!sent.ok()) return base::Errorf("sending SIGTERM to guestlink proxy with pid %d: %w", *pid, sent.error());
  if (!*sent) Log().Info("no existing Norvak Desktop service detected");
  return {};
}

// ---- the mount synchronisation ----

namespace {

using Containers = std::vector<types::container::Summary>;
using Services = std::vector<types::swarm::Service>;

// An engine that is no swarm manager has no services: it says so as "unavailable", or, when it
// has no swarm routes at all, as "not found".
base::Result<Services> listServices(const base::Context& ctx, ec::Client& client) {
  auto services = client.ServiceList(ctx, {});
  if (services.ok()) return services;
  const base::Error& err = services.error();
  if (!engineclient::errdefs::IsUnavailable(err) && !engineclient::errdefs::IsNotFound(err)) return err;
  // An empty list rather than an error, so that the synchronisation still runs on the containers
  // alone.
  return Services{};
}

base::Error listAndSync(const base::Context& ctx, ec::Client& client, proxy::WslMountManager& mounts) {
  // Taken before the engine is asked, so a bind published while the lists are being fetched comes
  // after the mark.
  const uint64_t mark = mounts.Mark();
  types::container::ListOptions all;
  // Includes stopped containers: they still hold their binds and may be started again.
  all.All = true;
  auto containers = client.ContainerList(ctx, all);
  // Sync is reached only with both lists at hand. A failed listing passed on as an empty one would
  // make binds in use look unused.
  if (!containers.ok()) return containers.error();
  auto services = listServices(ctx, client);
  if (!services.ok()) {
    std::fputs(base::Sprintf("Error while service list: %s", services.error()).c_str(), stdout);
    std::fflush(stdout);
    return services.error();
  }
  return mounts.Sync(mark, *containers, *services);
}

// Makes a new client for each try, about every 100 ms, until one is answered. Returns null only
// when ctx is done, which the caller takes as its sign to stop.
ec::ClientPtr waitForConnectivity(const base::Context& ctx, const wslDialer& dialer) {
  while (!ctx.IsDone()) {
    // The host only names the scheme: every connection is the dialer's.
    auto client = ec::NewClientWithOpts({ec::WithHost("unix:///norvak.sock"), ec::WithDialContext(dialer.HTTPDial())});
    if (client.ok()) {
      auto [ping, err] = (*client)->Ping(ctx);
      if (!err) {
        (*client)->NegotiateAPIVersionPing(ping);
        return *client;
      }
    }
    ctx.WaitFor(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// Until the stream breaks: no pause after that, the caller reconnects at once.
void watchAndSyncUntilError(const base::Context& parent, ec::Client& client, proxy::WslMountManager& mounts) {
  // The stream gets a context of its own, cancelled on each way out of this function, so that a
  // new stream doesn't start while the old one still runs.
  auto [ctx, cancel] = base::WithCancel(parent);
  base::ScopedCancel stop(cancel);
  types::events::ListOptions opts;
  opts.Filters.Add("container", "");
  opts.Filters.Add("services", "");
  for (const char* e : {"destroy", "update", "remove"}) opts.Filters.Add("event", e);
  ec::EventQueues q = ec::Events(client, ctx, opts);
  while (true) {
    bool ended = false;
    std::optional<types::events::Message> event;
    base::Select(ctx, {base::SelectCase::Recv<types::events::Message>(*q.messages, [&](auto m) { event = std::move(m); }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](auto) { ended = true; })});
    // An event can be missing although no error came, so it is checked before the code below reads
    // its action.
    if (ended || ctx.IsDone() || !event) return;
    // An engine that does not apply the filter sends every event; a synchronisation between a
    // create's publication of a bind and the container's existence would drop the bind.
    if (event->Action != "destroy" && event->Action != "update" && event->Action != "remove") continue;
    // Each matching event leads to a full new listing, not to the removal of one container's
    // binds. After a success the same stream goes on; a failure returns after a pause, so that the
    // caller starts again with a new client.
    if (listAndSync(ctx, client, mounts)) {
      ctx.WaitFor(std::chrono::milliseconds(100));
      return;
    }
  }
}

}  // namespace

// The full synchronisation before each watch makes up for deletions that happened while no stream
// was open. It returns only when ctx is done, so it needs a task of its own.
void listenForDeletesAndSync(const base::Context& ctx, const wslDialer& dialer, proxy::WslMountManager& mounts) {
  while (!ctx.IsDone()) {
    ec::ClientPtr client = waitForConnectivity(ctx, dialer);
    if (!client) return;
    // The pause keeps an engine that answers pings but fails the listing from being asked in a
    // tight loop.
    if (listAndSync(ctx, *client, mounts)) {
      ctx.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    watchAndSyncUntilError(ctx, *client, mounts);
  }
}

// ---- the proxy run ----

namespace {

// The backend client as the router's listeners.
class backendListener final : public proxy::UsageListener, public proxy::OnAPICall, public proxy::OnTimedActivity {
 public:
  explicit backendListener(std::shared_ptr<backend::Client> c) : c_(std::move(c)) {}
  base::Error IncreaseUsageCount(const base::Context& ctx, const backend::analytics::Usage& u) override {
    return c_->IncreaseUsageCount(ctx, u);
  }
  base::Error UpdateImageUsage(const base::Context& ctx, const backend::analytics::ImageUsage& u) override {
    return c_->UpdateImageUsage(ctx, u);
  }
  base::Error ApiCallStart(const base::Context& ctx, const std::string& method, const std::string& host,
                           const std::string& path, const std::string& query, const std::string& agent) override {
    return c_->ApiCallStart(ctx, {method, host, path, query, agent});
  }
  base::Error ApiCallStop(const base::Context& ctx, const std::string& method, const std::string& host,
                          const std::string& path, const std::string& query, const std::string& agent) override {
    return c_->ApiCallStop(ctx, {method, host, path, query, agent});
  }
  base::Error Notify(const base::Context& ctx, base::Duration d, const std::string& name) override {
    // Only the bare count is sent, so its meaning depends on the unit of base::Duration.
    return c_->OnTimedActivity(ctx, {d.count(), name});
  }

 private:
  std::shared_ptr<backend::Client> c_;
};

// The port service of the backend as the exposer's manager and the router's port lister.
class portService final : public exposer::PortManager, public proxy::ExposedPortLister {
 public:
  explicit portService(std::shared_ptr<tunnelry::Client> c) : c_(std::move(c)) {}
  base::Error Expose(const base::Context& ctx, const exposer::Record& f) override { return c_->Expose(ctx, f); }
  base::Result<std::vector<exposer::Record>> ListExposed(const base::Context& ctx) override {
    return c_->ListExposed(ctx);
  }
  base::Error Unexpose(const base::Context& ctx, const exposer::Record& f) override { return c_->Unexpose(ctx, f); }

 private:
  std::shared_ptr<tunnelry::Client> c_;
};

// The folder ".norvak/desktop" of the user's home becomes the working folder.
void initGuestPaths() {
  paths::Init(paths::ModeWSLDistro);
  std::string home = common::homedir::Get();
  std::string dir = (fs::path(home) / ".norvak" / "desktop").string();
  std::error_code err;
  // Succeeds when the folder is already there, and the error_code overload reports failure without
  // throwing.
  fs::create_directories(dir, err);
  if (err) Log().Fatalf("mkdir %s: %v", dir, base::Errno(err.value()));
  // The working folder belongs to the whole process, so relative paths used after this resolve
  // there.
  if (::chdir(dir.c_str()) != 0) Log().Fatalf("chdir %s: %v", dir, base::Errno(errno));
}

// Owner root and the group g, mode 0660, for sockets that exist.
void shareGroupSocket(const std::string& path, int gid) {
  struct stat st;
  // Only a missing socket is passed over. After any other stat failure the chown below is still
  // tried, and its error is the one reported.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  // The group is set before the mode, so that 0660 does not open the socket to its former group.
  if (::chown(path.c_str(), 0, static_cast<gid_t>(gid)) != 0) {
    Log().Fatalf("changing the group of the socket %s: %v", path, base::Errno(errno));
  }
  if (::chmod(path.c_str(), 0660) != 0) Log().Fatalf("changing the mode of the socket %s to 0660: %v", path, base::Errno(errno));
  Log().Infof("changed the mode of the socket %s to 0660", path);
}

std::shared_ptr<backend::Client> backendClientFor(const std::string& socket) {
  // Every engine call of the distribution tells the backend twice: a connection per notice
  // would cost more than the call.
  return std::shared_ptr<backend::Client>(
      backend::NewClientForPath("LinuxProxyCMD", "unix://" + socket, {ipc::WithKeptConnection()}));
}

}  // namespace

// Makes a backend client of its own, apart from the one that newRouterConfig creates.
std::shared_ptr<proxy::OnAPICall> newBackendAPICallListener(const std::string& backendSocket) {
  return std::make_shared<backendListener>(backendClientFor(backendSocket));
}

base::Result<proxy::RouterConfig> newRouterConfig(const Options& opts, std::shared_ptr<proxy::WslMountManager> mounts,
                                                  std::shared_ptr<wslDialer> dialer) {
  const Paths p = opts.paths();
  // One object serves both as the exposer's port manager and as the router's port lister, so both
  // ask the backend over the same client.
  auto ports = std::make_shared<portService>(tunnelry::NewClientWithTimeout("unix://" + p.BackendSocket(),
                                                                            std::chrono::seconds(120)));
  auto listeners = std::make_shared<backendListener>(backendClientFor(p.BackendSocket()));
  auto settings = settingsProvider(opts);
  // Making the rewriter publishes the engine socket through the manager, so the socket must be in
  // place before this function is called. mounts is moved from here and must not be used further
  // down.
  auto rewriter = NewCrossDistroMountRewriter(opts.distro, p.DistroRootFromVM(), std::move(mounts), settings);
  if (!rewriter.ok()) return rewriter.error();

  proxy::RouterConfig cfg;
  cfg.Dialer = std::move(dialer);
  cfg.MountRewriters = {*rewriter};
  cfg.PortsRewriter = proxy::NewPortsRewriter();
  // The same listener takes usage counts and timed activities directly, and API calls through the
  // reporter below.
  cfg.UsageListener = listeners;
  // Told from a task of its own: the backend's answers are not on the request's path.
  cfg.OnAPICalls = {std::make_shared<apiCallReporter>(listeners)};
  cfg.OnTimedActivity = listeners;
  cfg.GetSettings = settings;
  cfg.LabelsInjectors = {std::make_shared<wslDistroLabelInjector>(opts.distro)};
  cfg.ExposedPortLister = ports;
  cfg.PortApprover = exposer::NewExposer(ports, std::string(exposer::kApproverNamespace));
  // Nothing in guestlink locks it.
  cfg.RouteLocker = std::make_shared<proxy::lock::Handler>();
  cfg.CliApiEndpoint = std::string("unix://") + kCLISocket;
  // A distribution's tools make many short calls; a new engine connection for each costs more
  // than the call.
  cfg.KeptEngineConnections = std::make_shared<proxy::IdleEngineConns>(4);
  return cfg;
}

// Returns 0 after SIGINT or SIGTERM. Failures in the start and the early end of a server are fatal
// instead of being returned. The order of the steps matters: signal mask, pid file, engine socket,
// mount manager, router, tools.
int runProxy(const Options& opts, const std::string& resourcesDir) {
  // Blocked before any task starts, so that every task inherits the mask and the signals
  // wait for the main flow.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const Paths p = opts.paths();
  initGuestPaths();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel cancelAtEnd(cancel);
  bugsnag::StartBugsnag(ctx, {.transport = std::make_shared<httpclient::Transport>(), .synchronous = false});
  // Written before the slow steps, one of which may wait 180 seconds, so that killProxy can
  // already find a proxy that is still starting.
  if (auto err = writePidFile(kPidFile)) Log().Fatal(err);

  int gid;
  // Without the group the process's own group is used, so a missing group costs a warning and not
  // the start.
  if (auto g = CliTools::lookupGID("norvak"); g.ok()) {
    gid = *g;
  } else {
    Log().Warn("unable to get norvak group id: ", g.error());
    gid = static_cast<int>(::getgid());
  }

  // Comes before newRouterConfig, whose rewriter publishes this path.
  auto engineListener = common::sockets::NewUnixSocket(kEngineSocket, static_cast<gid_t>(gid));
  if (!engineListener.ok()) Log().Fatal("unable to create proxy listener: ", engineListener.error());
  std::unique_ptr<netconn::Listener> listener = std::move(*engineListener);

  // The same folder in both views, then the automount root. With root "/mnt/wsl/norvak-desktop"
  // and distribution "Ubuntu" these are "/mnt/wsl/norvak-desktop-bind-mounts/Ubuntu",
  // "/run/desktop/mnt/host/wsl/norvak-desktop-bind-mounts/Ubuntu" and "/mnt".
  auto mounts = NewWslMountManager(kMountsStateFile, p.ShareRoot(), p.ShareRootFromVM(), p.AutomountRoot());
  if (!mounts.ok()) Log().Fatal(mounts.error());

  auto dialer = std::make_shared<wslDialer>(p.VMProxySocket());
  // Captures the shared pointers by value, so the task keeps the dialer and the manager alive. It
  // may start before the engine answers, since it retries until then.
  base::Task sync("mount synchronisation", [ctx, dialer, m = *mounts] { listenForDeletesAndSync(ctx, *dialer, *m); });

  for (const char* name : {"extension-manager.sock", "modules-manager.sock", "norvak-kilnview.sock"}) {
    shareGroupSocket(p.HostServiceSocket(name), gid);
  }

  auto cfg = newRouterConfig(opts, *mounts, dialer);
  if (!cfg.ok()) Log().Fatal(cfg.error());

  // The command-line socket, forwarded to the backend.
  auto cliListener = common::sockets::NewUnixSocket(kCLISocket, static_cast<gid_t>(gid));
  if (!cliListener.ok()) Log().Fatal("creating usage proxy listener:", cliListener.error());
  auto cli = NewProxy("norvakCLISock", "WSLIntegrationProxy", std::move(*cliListener), p.BackendSocket(),
                      "BackendCLI");
  // Borrows cli by reference, which holds because cli is declared first and so destroyed after the
  // task. An error once ctx is done belongs to the shutdown and is not fatal.
  base::Task cliTask("command-line socket proxy", [&cli, ctx] {
    if (auto err = cli->Start(ctx); err && !ctx.IsDone()) Log().Fatal("starting usage proxy:", err);
  });

  // The engine API on the distribution's engine socket.
  auto [handler, stopRouter] = proxy::NewRouter(ctx, std::move(*cfg));
  base::ScopedCancel stopRouterAtEnd(stopRouter);
  proxy::Server web(std::move(handler));
  auto apiDone = std::make_shared<base::Channel<base::Error>>();
  base::Task apiTask("engine API server", [&web, &listener, apiDone, ctx] {
    // Serve can end without an error; that is turned into ErrServerClosed, so that the failure
    // message below has something to name.
    base::Error err = web.Serve(ctx, *listener);
    apiDone->Send(err ? err : proxy::ErrServerClosed, ctx).IgnoreError();
  });

  auto crossDistro = startCrossDistroService({opts.distro, p.CrossDistroDir(), *mounts, kEngineSocket});
  if (!crossDistro.ok()) Log().Fatal(crossDistro.error());

  CliTools tools;
  if (auto err = tools.linkCredentialHelper(ctx, resourcesDir)) Log().Fatalf("symlinking credential helper: %s", err);
  // The next two steps work from this directory, so they must wait until it has been filled.
  if (auto err = waitForDirectoryContents(ctx, p.CliTools(), std::chrono::seconds(180))) {
    Log().Fatalf("waiting for the CLI tools directory %s contents: %v", p.CliTools(), err);
  }
  Log().Infof("cli tools directory %s has contents", p.CliTools());
  if (auto err = tools.populateCliTools(p.CliTools(), obsoleteLinks())) Log().Fatal("unable to populate CLI tools: ", err);
  if (auto err = tools.symlinkComposePluginToBinDir(p.CliTools())) {
    Log().Fatal("unable to create norvak-compose symlink from compose plugin: ", err);
  }
  // Only the mode is changed here; owner and group stay as they are, unlike in shareGroupSocket. A
  // socket that doesn't exist is skipped.
  for (const std::string& path : {p.BackendSocket(), p.VMEngineSocket()}) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (::chmod(path.c_str(), 0660) != 0) Log().Fatalf("changing the mode of the socket %s to 0660: %v", path, base::Errno(errno));
  }

  Log().Info("guestlink proxy has started");
  std::fputs("guestlink proxy has started\n", stderr);
  std::fflush(stderr);

  // The signals arrive on a channel of their own, read together with the two servers' ends.
  auto signalled = std::make_shared<base::Channel<int>>(1);
  auto [sigCtx, stopSignals] = base::WithCancel(ctx);
  base::Task signalTask("signals", [signalled, signals, sigCtx] {
    // Reads the signals blocked at the top of runProxy. One sent during the start has stayed
    // pending and is delivered here.
    int fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (fd < 0) Log().Fatalf("waiting for signals: %v", base::Errno(errno));
    // The context's descriptor wakes the poll when the task has to end without a signal.
    pollfd fds[2] = {{fd, POLLIN, 0}, {sigCtx.DoneFd(), POLLIN, 0}};
    while (!sigCtx.IsDone()) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      signalfd_siginfo info;
      // read would block if only the context's descriptor had woken the poll, so revents is
      // checked first. After EINTR it is still 0 and the loop goes round again.
      if (fds[0].revents && ::read(fd, &info, sizeof info) == sizeof info) {
        signalled->TrySend(static_cast<int>(info.ssi_signo));
        break;
      }
    }
    ::close(fd);
  });
  int sig = 0;
  base::Error failed;
  // The result is the position of the case that fired: 0 for a signal, 1 for the
  // cross-distribution service, 2 for the API server. Only 0 goes on to the orderly shutdown.
  int which = base::Select(ctx, {base::SelectCase::Recv<int>(*signalled, [&](auto s) { sig = s.value_or(0); }),
                                 base::SelectCase::Recv<base::Error>(*(*crossDistro)->Done(), [&](auto e) { failed = e.value_or(base::Error()); }),
                                 base::SelectCase::Recv<base::Error>(*apiDone, [&](auto e) { failed = e.value_or(base::Error()); })});
  if (which == 1) Log().Fatalf("Cross distro service failed: %s", failed);
  if (which == 2) Log().Fatalf("Norvak API proxy failed: %s", failed);
  Log().Info("norvak-desktop-proxy has terminated on signal ", sig == SIGINT ? "interrupt" : "terminated");
  stopSignals();
  listener->Close().IgnoreError();
  // Part of the signal path only: a proxy that ends otherwise leaves its file, which killProxy
  // allows for.
  removePidFile(kPidFile);
  // Must come before cli is closed: cliTask treats an error from Start as fatal unless ctx is
  // done. The API task's Send is given ctx as well, since nobody receives from apiDone any more.
  cancel();
  web.Close();
  cli->Close();
  return 0;
}

}  // namespace norvak::osmason::guestlink
