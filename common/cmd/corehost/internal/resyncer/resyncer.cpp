/*
 * Keeps the registered resources in step with the engine by a full comparison at each connection
 * and by single events in between. A run subscribes to the event stream, and when the stream
 * starts, resync lists containers, services and networks and has ResyncResource stop what is gone
 * and start what is new. Later events go through handle to the same Start and Stop. A failed
 * resync or a broken stream leads to Retry, which connects afresh, so changes missed meanwhile are
 * made up by the next comparison. SyncState tells other threads whether the registrations can be
 * relied on.
 */
#include "common/cmd/corehost/internal/resyncer/resyncer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/loop.h"
#include "common/cmd/corehost/internal/resyncer/log.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/events.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::corehost::resyncer {
namespace {

namespace events = engineclient::api::types::events;

// The pause before each new connection; with an engine down for ten seconds that makes about five
// attempts at most.
constexpr base::Duration kRetry = std::chrono::seconds(2);

}  // namespace

// Nobody is notified, because waiters wait for the state to become true and this makes it false.
void SyncState::LinkLost() {
  std::lock_guard lock(m_);
  inStep_ = false;
}

void SyncState::Resynced() {
  {
    std::lock_guard lock(m_);
    inStep_ = true;
  }
  // Notified after the lock is released, so that a woken waiter does not block on it at once.
  changed_.notify_all();
}

bool SyncState::InStep() {
  std::lock_guard lock(m_);
  return inStep_;
}

// Returns at once when already in step, and false when the limit passes first. The state is
// checked again on each wake-up, so a link lost in the meantime keeps the caller waiting.
bool SyncState::WaitInStep(base::Duration limit) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, limit, [this] { return inStep_; });
}

Option WithSyncState(std::shared_ptr<SyncState> s) {
  return [s = std::move(s)](Resyncer& r) { r.sync_ = s; };
}

// Resources are appended, so the order of the options is the order in which a group is resynced
// and gets its events.
Option WithContainers(std::shared_ptr<Resource> r) {
  return [r = std::move(r)](Resyncer& s) { s.containers_.push_back(r); };
}
Option WithServices(std::shared_ptr<Resource> r) {
  return [r = std::move(r)](Resyncer& s) { s.services_.push_back(r); };
}
Option WithNetworks(std::shared_ptr<Resource> r) {
  return [r = std::move(r)](Resyncer& s) { s.networks_.push_back(r); };
}

std::shared_ptr<Resyncer> NewResyncer(engineclient::client::ClientPtr cli, const std::vector<Option>& options) {
  auto r = std::make_shared<Resyncer>(std::move(cli));
  for (const Option& o : options) o(*r);
  return r;
}

// Compares what is registered with what runs: with {a, b} registered and {b, c} running, a is
// stopped, c started and b left alone. The stops come first, so that what a leaked resource holds,
// such as a host port, is given up before a new one asks for it. When the listing fails nothing is
// touched.
base::Error ResyncResource(const base::Context& ctx, base::Time t, Resource& r, const std::set<std::string>& running) {
  auto listed = r.List(ctx);
  if (!listed.ok()) return listed.error().Wrap("cannot get resource state");
  const std::set<std::string> registered(listed->begin(), listed->end());
  for (const std::string& id : registered) {
    if (running.contains(id)) continue;
    Log().Infof("Resyncer: de-registering possibly-leaked resource %s", id);
    r.Stop(ctx, t, id);
  }
  for (const std::string& id : running) {
    if (registered.contains(id)) continue;
    Log().Infof("Resyncer: re-registering possibly-missed resource %s", id);
    r.Start(ctx, t, id);
  }
  return {};
}

// One connection to the engine: the resync runs once the engine has answered the subscription
// and before its first event is read, so that nothing that happens meanwhile is missed.
struct Resyncer::Link {
  base::Context ctx;
  base::CancelFunc cancel;
  // Tells a stream that broke from an engine that was never reached; on_end warns and marks the
  // link lost for the first alone.
  std::atomic<bool> started{false};
  engineclient::client::EventsFollow follow;
};

// A run: connections one after the other, each after a pause once the last has failed.
struct Resyncer::Following : std::enable_shared_from_this<Resyncer::Following> {
  // A plain pointer: the resyncer must outlive the run, that is, until `ended` is called.
  Resyncer* r = nullptr;
  base::Context ctx;
  std::function<void()> ended;

  // Guards the four members below, which the event loop, the stream's callbacks and the end of the
  // run all reach.
  std::mutex m;
  bool stopping = false;
  std::unique_ptr<Link> link;
  base::LoopRegistration retry, done;

  // Subscribes; the waits for the engine are registrations from here on.
  void Connect() {
    auto next = std::make_unique<Link>();
    std::tie(next->ctx, next->cancel) = base::WithCancel(ctx);
    Link* l = next.get();
    std::unique_ptr<Link> old;
    {
      std::lock_guard lock(m);
      if (stopping) return next->cancel();
      // The link is in place before the subscription is made, so that a Stop in the meantime finds
      // it and can cancel its context.
      old = std::exchange(link, std::move(next));
    }
    // Done without the lock, since a link's callbacks may call Retry, which takes it. Cancelling
    // first makes a late on_end return without asking for another retry.
    if (old) {
      old->cancel();
      old->follow.Reset();
    }
    auto follow = engineclient::client::FollowEvents(
        *r->eventSource_, l->ctx, {},
        {.on_start =
             [this, l] {
               base::LongWork resyncing;  // the engine's answers may be slow to come
               l->started = true;
               if (auto err = r->resync(l->ctx)) {
                 // A context already done means that the run is ending or the link was given up,
                 // and neither wants a new connection.
                 if (!l->ctx.IsDone()) Retry();
               } else if (r->sync_) {
                 r->sync_->Resynced();
               }
             },
         .on_message = [this](events::Message msg) { r->handle(ctx, msg); },
         .on_end =
             [this, l](base::Error err) {
               // A link cut here, or by the run's end, is not the stream's failure; an engine
               // that cannot be reached is tried again without a word each time.
               if (l->ctx.IsDone()) return;
               if (l->started) {
                 Log().Warnf("Resyncer: while watching norvak events: %v", err);
                 if (r->sync_) r->sync_->LinkLost();
               }
               Retry();
             }});
    std::lock_guard lock(m);
    // Stop or a newer Connect may have taken the link away during the subscription. The follow is
    // then dropped on return, after the lock, which was declared later, has been released.
    if (link.get() == l) l->follow = std::move(follow);
  }

  // Connects again after a pause; a connection that failed holds nothing meanwhile.
  void Retry() {
    // Declared before the lock so that the old registration is destroyed after unlocking.
    base::LoopRegistration replaced;
    std::lock_guard lock(m);
    if (stopping) return;
    // Only cancelled, not destroyed: this may be running inside one of the link's own callbacks.
    // The next Connect replaces it.
    if (link) link->cancel();
    replaced = std::exchange(retry, base::EventLoop::Process().After("resyncer retry", kRetry, [this] { Connect(); }));
  }

  void Stop() {
    std::unique_ptr<Link> l;
    base::LoopRegistration t;
    {
      std::lock_guard lock(m);
      stopping = true;
      l = std::move(link);
      t = std::move(retry);
    }
    if (l) l->cancel();
    // A connect in flight ends with its context; the follow, once reset, calls nothing.
    t.Reset();
    if (l) l->follow.Reset();
    // Comes last, when the timer and the follow are reset, because it lets Run return to its
    // caller.
    ended();
  }
};

// Blocks until ctx ends: the channel carries no value, and closing it is what wakes Recv. Engine
// failures are retried inside the run and do not surface here.
base::Error Resyncer::Run(const base::Context& ctx) {
  auto over = std::make_shared<base::Channel<bool>>(0);
  Start(ctx, [over] { over->Close(); });
  (void)over->Recv();
  return {};
}

void Resyncer::Start(const base::Context& ctx, std::function<void()> ended) {
  auto run = std::make_shared<Following>();
  run->r = this;
  run->ctx = ctx;
  run->ended = std::move(ended);
  // Held until both registrations are stored. Connect and Stop take the same lock, so a callback
  // that fires at once waits here instead of finding the run half set up.
  std::lock_guard lock(run->m);
  // The run owns its registrations; the end releases them and, with them, the run.
  run->retry = base::EventLoop::Process().Post("resyncer connect", [run = run.get()] { run->Connect(); });
  run->done = base::EventLoop::Process().WhenDone("resyncer", ctx, [run] {
    run->Stop();
    std::lock_guard lock(run->m);
    base::LoopRegistration self = std::move(run->done);
  });
}

// Lists each kind before comparing it and gives up at the first error. A failed listing must not
// pass for an empty one, which would de-register everything of that kind.
base::Error Resyncer::resync(const base::Context& ctx) {
  const base::Time now = base::Now();
  auto list = cli_->ContainerList(ctx, {});
  if (!list.ok()) return list.error().Wrap("cannot get container list");
  std::set<std::string> running;
  for (const auto& c : *list) running.insert(c.ID);
  for (auto& r : containers_) {
    if (auto err = ResyncResource(ctx, now, *r, running)) return err;
  }

  auto services = runningServices(ctx);
  if (!services.ok()) return services.error();
  for (auto& r : services_) {
    if (auto err = ResyncResource(ctx, now, *r, *services)) return err;
  }

  auto networks = cli_->NetworkList(ctx, {});
  if (!networks.ok()) return networks.error();
  std::set<std::string> bridges;
  for (const auto& n : *networks) {
    // Other networks stay out of the set, so one that is registered all the same is stopped by the
    // comparison.
    if (n.Driver == "bridge" && !n.Internal) bridges.insert(n.ID);
  }
  for (auto& r : networks_) {
    if (auto err = ResyncResource(ctx, now, *r, bridges)) return err;
  }
  return {};
}

base::Result<std::set<std::string>> Resyncer::runningServices(const base::Context& ctx) {
  auto info = cli_->Info(ctx);
  // Outside a swarm the service call is spared. When Info itself fails, the service list is asked
  // for and decides.
  if (info.ok() && info->Swarm.Nodes == 0) return std::set<std::string>{};
  auto list = cli_->ServiceList(ctx, {});
  if (!list.ok()) {
    // A node that is not a manager has no services to tell of.
    if (engineclient::errdefs::IsUnavailable(list.error())) return std::set<std::string>{};
    return list.error().Wrap("cannot get service list");
  }
  std::set<std::string> ids;
  for (const auto& s : *list) ids.insert(s.ID);
  return ids;
}

void Resyncer::handle(const base::Context& ctx, const events::Message& m) {
  const std::string& id = m.Actor.ID;
  // Nanoseconds are preferred; without them the seconds are scaled in 64 bits, 1700000000 becoming
  // 1700000000000000000.
  const base::Time t =
      m.TimeNano ? base::FromUnixNano(m.TimeNano) : base::FromUnixNano(m.Time * int64_t{1000000000});
  // Stop runs before Start for each resource, so an updated service gives up its old registration
  // before the new one is made.
  auto each = [&](Resources& group, const char* line, bool stop, bool start) {
    for (auto& r : group) {
      Log().Debugf(line, r->Name(), id);
      if (stop) r->Stop(ctx, t, id);
      if (start) r->Start(ctx, t, id);
    }
  };
  if (m.Type == "network") {
    if (m.Action == "create") each(networks_, "Resyncer %s: registering network resource %s", false, true);
    if (m.Action == "remove" || m.Action == "destroy")
      each(networks_, "Resyncer %s: de-registering network resource %s", true, false);
  } else if (m.Type == "service") {
    if (m.Action == "create") each(services_, "Resyncer %s: registering service resource %s", false, true);
    if (m.Action == "remove") each(services_, "Resyncer %s: de-registering service resource %s", true, false);
    if (m.Action == "update") each(services_, "Resyncer %s: re-registering service resource %s", true, true);
  } else if (m.Type == "container") {
    // Other container actions are ignored: registrations last from "start" to "die", whether or
    // not the container is removed afterwards.
    if (m.Action == "start") each(containers_, "Resyncer %s: registering resource %s", false, true);
    if (m.Action == "die") each(containers_, "Resyncer %s: de-registering resource %s", true, false);
  }
}

}  // namespace norvak::corehost::resyncer
