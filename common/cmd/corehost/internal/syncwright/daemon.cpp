#include "common/cmd/corehost/internal/syncwright/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/loop.h"
#include "base/periodic.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/httpclient/conn.h"
#include "common/pkg/norvak/norvak.h"
#include "engineclient/client/events.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/syncwright/conduit/conduit.h"
#include "platform/pipe.h"
#include "sync/pkg/daemon/daemon.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/housekeeping/housekeeping.h"
#include "sync/pkg/ipc/ipc.h"
#include "sync/pkg/service/daemon/daemon.h"
#include "sync/pkg/service/prompting/prompting.h"
#include "sync/pkg/service/rpc/rpc.h"
#include "sync/pkg/service/synchronization/synchronization.h"
#include "sync/pkg/synchronization/connect.h"
#include "sync/pkg/syncwright/syncwright.h"

namespace norvak::corehost::syncwright {
namespace {

using namespace std::chrono_literals;
namespace fsh = norvak::syncwright::filesharing;

const errordef::Helper& errs() {
  static const errordef::Helper h = errordef::NewHelper("syncwright", {});
  return h;
}

constexpr auto kHousekeepingPeriod = 24h;
constexpr auto kMinimumListingGap = 100ms;
constexpr int kMaxMessageSize = 26214400;

// One run at a time in this process holds the engine's data directory.
std::atomic<bool>& RunHeld() {
  static std::atomic<bool> held{false};
  return held;
}

// The policy's list: a locked setting is the organisation's (possibly empty) list; an
// unlocked one without values is no policy.
std::optional<std::vector<std::string>> Allowed(const syncwrightSettings& s) {
  if (!s.FilesharingDirectories.Locked && s.FilesharingDirectories.AllowedValues.empty()) return std::nullopt;
  return s.FilesharingDirectories.AllowedValues;
}

}  // namespace

const base::Error ErrDaemonNotRunning = errs().New("daemon not running");

// A failure of a run, told from its callbacks: the run is stopped and the daemon finished by a
// job of the daemon's own, since a run's registrations cannot be reset from their own callbacks.
// Shared with the callbacks that may tell after their run (the RPC server's end).
struct Daemon::Failures {
  std::mutex m;
  Daemon* daemon = nullptr;  // null once the daemon goes
  uint64_t run = 0;          // the run whose failures count; 0 while none runs or it stops
  uint64_t nextRun = 1;
  bool pending = false;
  base::LoopRegistration job;

  void Failed(uint64_t of, base::Error err, const char* what);
};

// One run of the daemon: what it holds from its start to its stop, and the registrations that
// follow the shares and the containers in its place. Destroying it stops it.
struct Daemon::Active {
  Active(Daemon& d, const base::Context& parent) : daemon(d) { std::tie(ctx, cancel) = base::WithCancel(parent); }
  ~Active();

  Daemon& daemon;
  uint64_t id = 0;
  base::Context ctx;
  base::CancelFunc cancel;
  bool guarded = false;  // holds this process's one run
  std::unique_ptr<sync::daemon::Lock> lock;
  base::Periodic housekeeping;
  std::unique_ptr<sync::synchronization::Manager> manager;
  std::shared_ptr<fsh::Coordinator> coordinator;
  std::unique_ptr<sync::service::rpc::Server> server;
  std::unique_ptr<sync::service::daemon::Server> daemonServer;
  std::unique_ptr<sync::service::prompting::Server> promptingServer;
  std::unique_ptr<sync::service::synchronization::Server> synchronizationServer;
  std::unique_ptr<sync::ipc::Listener> listener;

  std::mutex mu;  // what follows
  bool stopping = false;
  uint64_t index = 0;
  std::vector<FileShare> shares;
  std::vector<fsh::Container> containers;
  sync::state::Tracker::ChangeWatch sharesChanged;
  base::LoopRegistration listingGap;
  std::shared_ptr<void> follow;
  base::LoopRegistration resubscribe;
  base::LoopRegistration listing;
  bool listBusy = false;
  bool listAgain = false;
  std::mutex publishM;  // publications go out in the order their lists were read

  void Failed(base::Error err, const char* what) { daemon.failures_->Failed(id, std::move(err), what); }
  void watchShares();
  void listShares();
  void subscribe();
  void listContainers();
  void runListing();
  void publish();
};

Daemon::Daemon(std::shared_ptr<component::Settings<syncwrightSettings>> settings, Reach reach)
    : logger_(logger::Component("syncwright")),
      fileShareStates_(ipc::NewEvents()),
      settings_(std::move(settings)),
      reach_(std::move(reach)) {
  failures_ = std::make_shared<Failures>();
  failures_->daemon = this;
}

Daemon::~Daemon() {
  base::LoopRegistration job;
  {
    std::lock_guard l(failures_->m);
    failures_->daemon = nullptr;
    job = std::move(failures_->job);
  }
  job.Reset();
  base::ChannelWatch watch;
  {
    std::lock_guard l(stateM_);
    watch = std::move(settingsWatch_);
  }
  watch.Reset();
  active_.reset();
  fileShareStates_->Stop();
}

void Daemon::Failures::Failed(uint64_t of, base::Error err, const char* what) {
  std::lock_guard l(m);
  if (!daemon || pending || of != run) return;
  pending = true;
  Daemon* d = daemon;
  job = base::EventLoop::Process().Post("syncwright daemon stop", [d, err = std::move(err), what] {
    d->logger_.Errorf("daemon terminating due to %s: %v", what, err);
    const base::Error result = errs().Wrap(err, std::string(what) == "server failure" ? "daemon server termination"
                                                                                        : "file share state publishing failure");
    std::unique_ptr<Active> run;
    std::function<void(base::Error)> finish;
    base::ChannelWatch watch;
    {
      std::lock_guard sl(d->stateM_);
      if (d->finished_) return;
      d->finished_ = true;
      run = std::move(d->active_);
      finish = std::move(d->finish_);
      watch = std::move(d->settingsWatch_);
    }
    run.reset();
    watch.Reset();
    if (finish) finish(result);
  });
}

void Daemon::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  std::lock_guard l(stateM_);
  finish_ = std::move(finish);
  finished_ = false;
  started_ = false;
  current_ = settings_->Get();
  allowed_ = Allowed(current_);
  notify_ = settings_->Notify();
  // The first notification holds the settings just read: skip it rather than restart at once.
  (void)notify_->TryRecv();
  {
    std::lock_guard fl(failures_->m);
    failures_->pending = false;
  }
  settingsWatch_ = base::ChannelWatch("syncwright settings", ctx, {notify_.get()}, [this, ctx] { return onSettings(ctx); });
}

base::Error Daemon::Run(const base::Context& ctx) {
  base::Channel<base::Error> finished(1);
  Start(ctx, [&finished](base::Error err) { (void)finished.TrySend(std::move(err)); });
  return finished.Recv().value_or(base::Error());
}

base::ChannelWatch::Next Daemon::onSettings(const base::Context& ctx) {
  std::unique_lock l(stateM_);
  if (finished_) return base::ChannelWatch::kEnd;
  base::Error failed;
  auto startIfEnabled = [&] {
    if (current_.WslEngineEnabled) return;
    logger_.Info("starting daemon");
    auto run = startRun(ctx, allowed_);
    if (run.ok()) {
      active_ = std::move(*run);
    } else {
      failed = run.error();
    }
  };
  if (!ctx.IsDone()) {
    if (!std::exchange(started_, true)) startIfEnabled();
    while (!failed) {
      auto changed = notify_->TryRecv();
      if (!changed) break;
      auto next = Allowed(*changed);
      // Only the allowed folders and the engine restart a run; any other change keeps it.
      if (next == allowed_ && changed->WslEngineEnabled == current_.WslEngineEnabled) continue;
      if (active_) {
        logger_.Info("stopping daemon - configuration changed ");
        active_.reset();
      }
      allowed_ = next;
      current_ = *changed;
      startIfEnabled();
    }
    if (!failed) return base::ChannelWatch::kWait;
  }
  finished_ = true;
  auto run = std::move(active_);
  auto finish = std::move(finish_);
  l.unlock();
  run.reset();
  if (finish) finish(failed);
  return base::ChannelWatch::kEnd;
}

base::Result<std::unique_ptr<Daemon::Active>> Daemon::startRun(const base::Context& parent,
                                                               const std::optional<std::vector<std::string>>& allowed) {
  sync::synchronization::RegisterProtocolHandler(
      ::url::SSH, norvak::syncwright::client::NewDesktopProtocolHandler(reach_.dial, reach_.places.sharesFolder));
  auto run = std::make_unique<Active>(*this, parent);
  if (RunHeld().exchange(true)) return errs().New("daemon locking is unavailable");
  run->guarded = true;
  auto lock = sync::daemon::AcquireLock();
  if (!lock.ok()) return errs().Wrap(lock.error(), "unable to acquire daemon lock");
  run->lock = std::move(*lock);

  auto engineLogger = norvak::syncwright::conduit::NewAdapterLogger(logger_);
  // Stopped (and a pass that runs waited for) when the run stops.
  run->housekeeping = base::Periodic("syncwright housekeeping", base::Duration(0),
                                     [this, first = std::make_shared<bool>(true)]() -> base::Duration {
                                       logger_.Info(std::exchange(*first, false) ? "performing initial housekeeping"
                                                                                 : "performing regular housekeeping");
                                       sync::housekeeping::Housekeep();
                                       return kHousekeepingPeriod;
                                     });
  auto manager = sync::synchronization::Manager::NewManager(engineLogger.Sublogger("sync"));
  if (!manager.ok()) return errs().Wrap(manager.error(), "unable to create synchronization session manager");
  run->manager = std::move(*manager);
  auto coordinator = fsh::Coordinator::NewCoordinator(engineLogger.Sublogger("share"), allowed, run->manager.get(),
                                                      reach_.containers, reach_.dial, reach_.places);
  if (!coordinator.ok()) return errs().Wrap(coordinator.error(), "unable to initialize file sharing coordinator");
  run->coordinator = std::move(*coordinator);
  {
    std::lock_guard l(sharedResourcesLock_);
    fileSharing_ = run->coordinator;
  }

  // The engine's services on the daemon's endpoint.
  run->server = std::make_unique<sync::service::rpc::Server>(kMaxMessageSize);
  run->daemonServer = std::make_unique<sync::service::daemon::Server>();
  run->promptingServer = std::make_unique<sync::service::prompting::Server>();
  run->synchronizationServer = std::make_unique<sync::service::synchronization::Server>(run->manager.get());
  sync::service::daemon::RegisterDaemonServer(*run->server, *run->daemonServer);
  sync::service::prompting::RegisterPromptingServer(*run->server, *run->promptingServer);
  sync::service::synchronization::RegisterSynchronizationServer(*run->server, *run->synchronizationServer);
  auto endpoint = sync::daemon::subpath("daemon.sock");
  if (!endpoint.ok()) return errs().Wrap(endpoint.error(), "unable to compute endpoint path");
  // A daemon killed before it closed its listener leaves its record and its socket; with the
  // lock held now, nothing listens there any more.
  if (auto err = sync::ipc::RemoveLeftover(*endpoint)) return errs().Wrap(err, "unable to remove existing daemon endpoint");
  auto listener = sync::ipc::NewListener(*endpoint);
  if (!listener.ok()) return errs().Wrap(listener.error(), "unable to create daemon listener");
  run->listener = std::move(*listener);
  {
    std::lock_guard l(failures_->m);
    run->id = failures_->nextRun++;
    failures_->run = run->id;
  }
  // The server may tell of its end after the run has stopped: it reaches the run through the
  // daemon's failures only.
  run->server->Start(run->listener->Underlying(), [failures = failures_, id = run->id](base::Error err) {
    failures->Failed(id, std::move(err), "server failure");
  });
  run->watchShares();
  run->subscribe();
  return run;
}

Daemon::Active::~Active() {
  {
    std::lock_guard l(daemon.failures_->m);
    if (daemon.failures_->run == id) daemon.failures_->run = 0;
  }
  // Stopped for a change of the settings or a failure, it says nothing here: that was said
  // where it was decided.
  const bool parentEnded = ctx.IsDone();
  cancel();
  sync::state::Tracker::ChangeWatch changed;
  base::LoopRegistration gap, again, list;
  std::shared_ptr<void> following;
  {
    std::lock_guard l(mu);
    stopping = true;
    changed = std::move(sharesChanged);
    gap = std::move(listingGap);
    again = std::move(resubscribe);
    list = std::move(listing);
    following = std::move(follow);
  }
  // Each waits for its callback under way.
  changed.Reset();
  gap.Reset();
  again.Reset();
  following.reset();
  list.Reset();
  if (server) {
    if (parentEnded) daemon.logger_.Info("daemon terminating due to cancellation");
    listener->Close().IgnoreError();  // terminating: nothing is accepted on it after this
    daemonServer->Shutdown();
    server->Stop();
  }
  std::shared_ptr<fsh::Coordinator> last;
  {
    std::lock_guard l(daemon.sharedResourcesLock_);
    if (daemon.fileSharing_ == coordinator) last = std::move(daemon.fileSharing_);
  }
  last.reset();
  coordinator.reset();
  if (manager) manager->Shutdown();
  housekeeping.Reset();
  if (lock) {
    if (auto err = lock->Release()) daemon.logger_.Warnf("unable to release Syncwright daemon lock: %v", err);
  }
  if (guarded) RunHeld() = false;
}

// The shares are listed at the start and at each change of the sessions, at most once per
// 100 ms; the loop waits for the change.
void Daemon::Active::watchShares() {
  sync::state::Tracker::ChangeWatch previous;
  {
    std::lock_guard l(mu);
    if (stopping) return;
    previous = std::move(sharesChanged);
    sharesChanged = coordinator->WhenChanged(index, [this](base::Error err) {
      if (!err) return listShares();
      if (!ctx.IsDone()) Failed(base::Wrap(err, "file share polling failed"), "file share state publishing failure");
    });
  }
  previous.Reset();  // its callback may still be returning: it is the one that started this
}

void Daemon::Active::listShares() {
  auto listed = coordinator->List(ctx, index);  // answers at once: the index has moved on
  if (!listed.ok()) {
    if (!ctx.IsDone()) Failed(base::Wrap(listed.error(), "file share polling failed"), "file share state publishing failure");
    return;
  }
  {
    std::lock_guard l(mu);
    if (stopping) return;
    index = listed->stateIndex;
    shares = std::move(listed->shares);
  }
  publish();
  base::LoopRegistration previous;
  {
    std::lock_guard l(mu);
    if (stopping) return;
    previous = std::move(listingGap);
    listingGap = base::EventLoop::Process().After("syncwright share poller", kMinimumListingGap, [this] { watchShares(); });
  }
  previous.Reset();
}

// The containers are listed once a subscription to their lifecycle events has started, and
// after each event; a broken subscription is made again a second later. Until the engine
// answers, nothing waits for it: a listing would only wait for the engine on a worker.
void Daemon::Active::subscribe() {
  std::shared_ptr<void> made;
  if (daemon.reach_.events) {
    made = daemon.reach_.events(
        ctx, [this] { listContainers(); }, [this] { listContainers(); },
        [this](base::Error) {
          base::LoopRegistration previous;
          {
            std::lock_guard l(mu);
            if (stopping) return;
            previous = std::move(resubscribe);
            resubscribe = base::EventLoop::Process().After("syncwright container watcher", std::chrono::seconds(1),
                                                           [this] { subscribe(); });
          }
          previous.Reset();
        });
  }
  std::shared_ptr<void> previous;
  {
    std::lock_guard l(mu);
    if (stopping) return;  // `made` goes below, outside the lock
    previous = std::exchange(follow, std::move(made));
  }
  previous.reset();
  if (!daemon.reach_.events) listContainers();
}

// May be called on the loop thread: the listing, which asks the engine, runs on the pool.
void Daemon::Active::listContainers() {
  base::LoopRegistration previous;
  {
    std::lock_guard l(mu);
    if (stopping) return;
    if (listBusy) {
      listAgain = true;
      return;
    }
    listBusy = true;
    previous = std::move(listing);
    listing = base::EventLoop::Process().Post("syncwright container watcher", [this] { runListing(); });
  }
  // Its callback has returned, but for its last steps.
  previous.Reset();
}

void Daemon::Active::runListing() {
  for (;;) {
    auto listed = daemon.reach_.containers(ctx);
    bool changed = false;
    {
      std::lock_guard l(mu);
      if (stopping) return;
      if (listed.ok()) {
        containers = std::move(*listed);
        changed = !shares.empty();
      }
    }
    if (changed) publish();
    std::lock_guard l(mu);
    if (stopping || !listAgain) {
      listBusy = false;
      return;
    }
    listAgain = false;
  }
}

// Publishes the shares with their users.
void Daemon::Active::publish() {
  std::lock_guard p(publishM);
  std::vector<FileShare> s;
  std::vector<fsh::Container> c;
  {
    std::lock_guard l(mu);
    if (stopping) return;
    s = shares;
    c = containers;
  }
  if (auto err = daemon.fileShareStates_->Publish(ipc::Payload(daemon.addUtilization(s, c)))) {
    if (!ctx.IsDone()) Failed(err, "file share state publishing failure");
  }
}

std::vector<FileShare> Daemon::addUtilization(const std::vector<FileShare>& shares,
                                              const std::vector<fsh::Container>& containers) const {
  std::vector<FileShare> out;
  for (const auto& share : shares) {
    auto id = share.Labels.find(std::string(fsh::kIdentifierLabel));
    if (id == share.Labels.end()) continue;
    FileShare s = share;
    const std::string root = norvak::syncwright::client::ShareRoot(id->second, reach_.places.sharesFolder);
    for (const auto& c : containers)
      for (const auto& source : c.mountSources)
        if (source.starts_with(root)) {
          std::string name = c.name.starts_with("/") ? c.name.substr(1) : c.name;
          s.ContainerUtilizers.push_back({c.id, name.empty() ? c.id : name, c.state});
          break;
        }
    out.push_back(std::move(s));
  }
  return out;
}

bool Daemon::Running() {
  std::lock_guard l(sharedResourcesLock_);
  return fileSharing_ != nullptr;
}

base::Result<std::string> Daemon::CreateFileShare(const base::Context& ctx, const std::string& hostPath,
                                                  const std::map<std::string, std::string>& labels) {
  std::lock_guard l(sharedResourcesLock_);
  if (!fileSharing_) return ErrDaemonNotRunning;
  return fileSharing_->Create(ctx, hostPath, labels);
}

base::Result<std::pair<uint64_t, std::vector<FileShare>>> Daemon::ListFileShares(const base::Context& ctx,
                                                                                uint64_t previousStateIndex) {
  std::shared_ptr<fsh::Coordinator> coordinator;
  {
    std::lock_guard l(sharedResourcesLock_);
    coordinator = fileSharing_;
  }
  if (!coordinator) return ErrDaemonNotRunning;
  auto listing = coordinator->List(ctx, previousStateIndex);
  if (!listing.ok()) return listing.error();
  // Without shares there is nothing to attribute containers to: the engine need not answer.
  if (listing->shares.empty()) return std::pair{listing->stateIndex, std::vector<FileShare>{}};
  auto containers = reach_.containers(ctx);
  if (!containers.ok()) return base::Wrap(containers.error(), "unable to query containers for file share utilization");
  return std::pair{listing->stateIndex, addUtilization(listing->shares, *containers)};
}

base::Error Daemon::StreamFileShares(ipc::Session& s) { return fileShareStates_->Stream(s); }

std::string Daemon::FindFileShare(const base::Context& ctx, const std::string& source) {
  std::lock_guard l(sharedResourcesLock_);
  return fileSharing_ ? fileSharing_->Find(ctx, source) : "";
}

base::Error Daemon::DeleteFileShare(const base::Context& ctx, const std::string& fileShareID) {
  std::lock_guard l(sharedResourcesLock_);
  if (!fileSharing_) return ErrDaemonNotRunning;
  return fileSharing_->Delete(ctx, fileShareID, false);
}

base::Error Daemon::DeleteAndResetFileShares(const base::Context& ctx) {
  std::lock_guard l(sharedResourcesLock_);
  if (!fileSharing_) return ErrDaemonNotRunning;
  return fileSharing_->DeleteAndResetFileShares(ctx);
}

std::shared_ptr<Daemon> NewDaemon(const std::shared_ptr<component::Factory>& factory, const std::string& conduitPipe) {
  sync::filesystem::SetDataDirectory(paths::Home(".norvak", "syncwright"));
  sync::syncwright::SetSide(sync::syncwright::Side::Host);
  Reach reach;
  reach.dial = [conduitPipe](const base::Context& ctx) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto c = platform::DialPipe(ctx, conduitPipe);
    if (!c.ok()) return c.error();
    return httpclient::NewSocketConn(std::move(*c));
  };
  reach.containers = [](const base::Context& ctx) -> base::Result<std::vector<fsh::Container>> {
    auto client = norvak::engineapi::NewLinuxRawClient();
    if (!client.ok()) return client.error();
    engineclient::api::types::container::ListOptions options;
    options.All = true;
    auto listed = (*client)->ContainerList(ctx, options);
    if (!listed.ok()) return listed.error();
    std::vector<fsh::Container> out;
    for (const auto& c : *listed) {
      fsh::Container k{c.ID, (!c.Names || c.Names->empty()) ? std::string() : c.Names->front(), c.State, {}};
      for (const auto& m : c.Mounts.value_or(std::vector<engineclient::api::types::container::MountPoint>{}))
        k.mountSources.push_back(m.Source);
      out.push_back(std::move(k));
    }
    return out;
  };
  reach.events = [](const base::Context& ctx, std::function<void()> onStart, std::function<void()> onEvent,
                    std::function<void(base::Error)> onEnd) -> std::shared_ptr<void> {
    // The client serves the follow until it has started or ended: it goes after it.
    struct following {
      engineclient::client::ClientPtr client;
      engineclient::client::EventsFollow follow;
    };
    auto client = norvak::engineapi::NewLinuxRawClient();
    if (!client.ok()) {
      onEnd(client.error());
      return nullptr;
    }
    engineclient::api::types::events::ListOptions options;
    options.Filters.Add("type", "container");
    for (const char* event : {"create", "start", "die", "destroy"}) options.Filters.Add("event", event);
    auto f = std::make_shared<following>();
    f->client = std::move(*client);
    f->follow = engineclient::client::FollowEvents(
        *f->client, ctx, options,
        {.on_start = std::move(onStart),
         .on_message = [onEvent = std::move(onEvent)](engineclient::api::types::events::Message) { onEvent(); },
         .on_end = std::move(onEnd)});
    return f;
  };
  reach.places.home = paths::Home();
  auto vm = paths::VMDir();
  reach.places.vmDirectory = vm.ok() ? *vm : "";
  return std::make_shared<Daemon>(component::NewSettings<syncwrightSettings>(factory), std::move(reach));
}

}  // namespace norvak::corehost::syncwright
