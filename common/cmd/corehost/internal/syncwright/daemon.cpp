#include "common/cmd/corehost/internal/syncwright/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/periodic.h"
#include "base/task.h"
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
std::mutex& runGuard() {
  static std::mutex m;
  return m;
}

// The policy's list: a locked setting is the organisation's (possibly empty) list; an
// unlocked one without values is no policy.
std::optional<std::vector<std::string>> Allowed(const syncwrightSettings& s) {
  if (!s.FilesharingDirectories.Locked && s.FilesharingDirectories.AllowedValues.empty()) return std::nullopt;
  return s.FilesharingDirectories.AllowedValues;
}

}  // namespace

const base::Error ErrDaemonNotRunning = errs().New("daemon not running");

Daemon::Daemon(std::shared_ptr<component::Settings<syncwrightSettings>> settings, Reach reach)
    : logger_(logger::Component("syncwright")),
      fileShareStates_(ipc::NewEvents()),
      settings_(std::move(settings)),
      reach_(std::move(reach)) {}

Daemon::~Daemon() { fileShareStates_->Stop(); }

base::Error Daemon::Run(const base::Context& ctx) {
  auto current = settings_->Get();
  auto allowed = Allowed(current);
  bool enabled = !current.WslEngineEnabled;
  auto notify = settings_->Notify();
  // The first notification holds the settings just read: skip it rather than restart at once.
  (void)notify->TryRecv();
  while (true) {
    auto [child, cancel] = base::WithCancel(ctx);
    base::Channel<base::Error> result(1);
    base::Task runner;
    if (enabled) {
      logger_.Info("starting daemon");
      runner = base::Task("syncwright daemon", [&, child = child] {
        (void)result.TrySend(run(child, allowed));
        result.Close();
      });
    }
    std::optional<syncwrightSettings> changed;
    base::Error finished;
    bool gotResult = false;
    int fired = base::Select(ctx, {base::SelectCase::Recv<base::Error>(result,
                                                                       [&](std::optional<base::Error> r) {
                                                                         gotResult = true;
                                                                         finished = r.value_or(base::Error());
                                                                       }),
                                   base::SelectCase::Recv<syncwrightSettings>(*notify, [&](auto v) { changed = v; })});
    cancel();
    if (fired < 0 || gotResult) {
      if (!gotResult && enabled) finished = result.Recv().value_or(base::Error());
      return finished;
    }
    if (!changed) return {};
    auto next = Allowed(*changed);
    if (next != allowed || changed->WslEngineEnabled != current.WslEngineEnabled) {
      if (enabled) {
        logger_.Info("stopping daemon - configuration changed ");
        if (auto err = result.Recv().value_or(base::Error())) return err;
      }
      allowed = next;
      current = *changed;
      enabled = !current.WslEngineEnabled;
    } else if (enabled) {
      // Only the allowed folders and the engine restart a run; any other change keeps it.
      (void)result.Recv();
    }
  }
}

base::Error Daemon::run(const base::Context& ctx, const std::optional<std::vector<std::string>>& allowed) {
  std::lock_guard runLock(m_);
  sync::synchronization::RegisterProtocolHandler(
      ::url::SSH, norvak::syncwright::client::NewDesktopProtocolHandler(reach_.dial, reach_.places.sharesFolder));
  std::unique_lock guard(runGuard(), std::try_to_lock);
  if (!guard.owns_lock()) return errs().New("daemon locking is unavailable");
  auto lock = sync::daemon::AcquireLock();
  if (!lock.ok()) return errs().Wrap(lock.error(), "unable to acquire daemon lock");
  struct LockRelease {
    sync::daemon::Lock& l;
    logger::ComponentLogger& log;
    ~LockRelease() {
      if (auto err = l.Release()) log.Warnf("unable to release Syncwright daemon lock: %v", err);
    }
  } release{**lock, logger_};

  auto engineLogger = norvak::syncwright::conduit::NewAdapterLogger(logger_);
  // Stopped (and a pass that runs waited for) when the run returns.
  base::Periodic housekeeping("syncwright housekeeping", base::Duration(0),
                              [this, first = std::make_shared<bool>(true)]() -> base::Duration {
                                logger_.Info(std::exchange(*first, false) ? "performing initial housekeeping"
                                                                          : "performing regular housekeeping");
                                sync::housekeeping::Housekeep();
                                return kHousekeepingPeriod;
                              });

  auto manager = sync::synchronization::Manager::NewManager(engineLogger.Sublogger("sync"));
  if (!manager.ok()) return errs().Wrap(manager.error(), "unable to create synchronization session manager");
  auto coordinator = fsh::Coordinator::NewCoordinator(engineLogger.Sublogger("share"), allowed, manager->get(),
                                                      reach_.containers, reach_.dial, reach_.places);
  if (!coordinator.ok()) return errs().Wrap(coordinator.error(), "unable to initialize file sharing coordinator");
  {
    std::lock_guard l(sharedResourcesLock_);
    fileSharing_ = std::move(*coordinator);
  }
  auto [publishCtx, stopPublishing] = base::WithCancel(ctx);
  base::Channel<base::Error> publishingErrors(3);
  base::Channel<std::vector<FileShare>> shareLists;
  base::Channel<std::vector<fsh::Container>> containerLists;
  base::Task poller("syncwright share poller", [&, pctx = publishCtx] { pollShares(pctx, shareLists, publishingErrors); });
  base::Task watcher("syncwright container watcher", [&, pctx = publishCtx] { watchContainers(pctx, containerLists); });
  base::Task publisher("syncwright publisher",
                       [&, pctx = publishCtx] { publish(pctx, shareLists, containerLists, publishingErrors); });
  base::Error result = serve(ctx, manager->get(), publishingErrors);
  stopPublishing();
  poller.Join();
  watcher.Join();
  publisher.Join();
  std::shared_ptr<fsh::Coordinator> last;
  {
    std::lock_guard l(sharedResourcesLock_);
    last = std::move(fileSharing_);
  }
  last.reset();
  (*manager)->Shutdown();
  return result;
}

// Serves the engine's services on the daemon's endpoint until the run ends.
base::Error Daemon::serve(const base::Context& ctx, sync::synchronization::Manager* manager,
                          base::Channel<base::Error>& publishingErrors) {
  sync::service::rpc::Server server(kMaxMessageSize);
  sync::service::daemon::Server daemonServer;
  sync::service::prompting::Server promptingServer;
  sync::service::synchronization::Server synchronizationServer(manager);
  sync::service::daemon::RegisterDaemonServer(server, daemonServer);
  sync::service::prompting::RegisterPromptingServer(server, promptingServer);
  sync::service::synchronization::RegisterSynchronizationServer(server, synchronizationServer);
  auto endpoint = sync::daemon::subpath("daemon.sock");
  if (!endpoint.ok()) return errs().Wrap(endpoint.error(), "unable to compute endpoint path");
  // A daemon killed before it closed its listener leaves its record and its socket; with the
  // lock held now, nothing listens there any more.
  if (auto err = sync::ipc::RemoveLeftover(*endpoint)) return errs().Wrap(err, "unable to remove existing daemon endpoint");
  auto listener = sync::ipc::NewListener(*endpoint);
  if (!listener.ok()) return errs().Wrap(listener.error(), "unable to create daemon listener");
  // The server tells its end from the loop, and the closing of the listener below may make it
  // tell after this function has returned: the channel is the callback's as much as ours.
  auto served = std::make_shared<base::Channel<base::Error>>(1);
  server.Start((*listener)->Underlying(), [served](base::Error err) { (void)served->TrySend(err); });
  base::Error result;
  base::Select(ctx, {base::SelectCase::Recv<base::Error>(*served,
                                                         [&](std::optional<base::Error> r) {
                                                           auto err = r.value_or(base::Error());
                                                           logger_.Errorf("daemon terminating due to server failure: %v",
                                                                          err);
                                                           result = errs().Wrap(err, "daemon server termination");
                                                         }),
                     base::SelectCase::Recv<base::Error>(publishingErrors, [&](std::optional<base::Error> r) {
                       if (ctx.IsDone()) return;
                       auto err = r.value_or(base::Error());
                       logger_.Errorf("daemon terminating due to file share state publishing failure: %v", err);
                       result = errs().Wrap(err, "file share state publishing failure");
                     })});
  if (!result) logger_.Info("daemon terminating due to cancellation");
  (void)(*listener)->Close();
  daemonServer.Shutdown();
  server.Stop();
  return result;
}

// Hands each change of the shares to the publisher, at most one listing per 100 ms.
void Daemon::pollShares(const base::Context& ctx, base::Channel<std::vector<FileShare>>& out,
                        base::Channel<base::Error>& errors) {
  std::shared_ptr<fsh::Coordinator> coordinator;
  {
    std::lock_guard l(sharedResourcesLock_);
    coordinator = fileSharing_;
  }
  uint64_t index = 0;
  while (!ctx.IsDone()) {
    auto listing = coordinator->List(ctx, index);
    if (!listing.ok()) {
      (void)errors.TrySend(base::Wrap(listing.error(), "file share polling failed"));
      return;
    }
    index = listing->stateIndex;
    if (out.Send(std::move(listing->shares), ctx)) return;
    if (ctx.WaitFor(kMinimumListingGap)) return;
  }
}

// Lists the containers at the start and after each lifecycle event that changes mounts or
// states; a broken subscription is made again a second later.
void Daemon::watchContainers(const base::Context& ctx, base::Channel<std::vector<fsh::Container>>& out) {
  while (!ctx.IsDone()) {
    base::Channel<bool> trigger(1);
    (void)trigger.TrySend(true);
    auto [subscription, stop] = base::WithCancel(ctx);
    std::shared_ptr<void> follow;
    if (reach_.events) {
      follow = reach_.events(
          subscription, [&trigger] { (void)trigger.TrySend(true); }, [&trigger](base::Error) { trigger.Close(); });
    }
    while (auto signal = trigger.Recv(ctx)) {
      auto containers = reach_.containers(ctx);
      if (!containers.ok()) continue;
      if (out.Send(std::move(*containers), ctx)) break;
    }
    stop();
    follow.reset();
    if (ctx.WaitFor(1s)) return;
  }
}

// Publishes the shares with their users whenever either changes.
void Daemon::publish(const base::Context& ctx, base::Channel<std::vector<FileShare>>& shareLists,
                     base::Channel<std::vector<fsh::Container>>& containerLists, base::Channel<base::Error>& errors) {
  std::vector<FileShare> shares;
  std::vector<fsh::Container> containers;
  while (true) {
    bool changed = false;
    int fired = base::Select(ctx, {base::SelectCase::Recv<std::vector<FileShare>>(shareLists,
                                                                                  [&](auto v) {
                                                                                    shares = std::move(*v);
                                                                                    changed = true;
                                                                                  }),
                                   base::SelectCase::Recv<std::vector<fsh::Container>>(containerLists, [&](auto v) {
                                     containers = std::move(*v);
                                     changed = !shares.empty();
                                   })});
    if (fired < 0) return;
    if (!changed) continue;
    if (auto err = fileShareStates_->Publish(ipc::Payload(addUtilization(shares, containers)))) {
      (void)errors.TrySend(err);
      return;
    }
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

base::Error Daemon::DeleteFileShare(const std::string& fileShareID) {
  std::lock_guard l(sharedResourcesLock_);
  if (!fileSharing_) return ErrDaemonNotRunning;
  return fileSharing_->Delete(fileShareID, false);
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
  reach.dial = [conduitPipe](const base::Context& ctx) -> base::Result<std::unique_ptr<httpclient::Conn>> {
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
  reach.events = [](const base::Context& ctx, std::function<void()> onEvent,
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
        {.on_start = [] {},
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
