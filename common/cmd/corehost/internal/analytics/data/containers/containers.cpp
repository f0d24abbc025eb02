/*
 * Follows the engine's container events and joins a container's exit with the image usage
 * submitted for the same id, handing the joined record to a tracking callback. Initialize has to
 * succeed before Start or Run, because the event stream is opened on the client it creates. A run
 * then alternates between watching a stream and pausing before a retry until its context ends.
 * Kill and die events build up exit data, start events feed the dev container counts that a
 * heartbeat collects. Exit and usage may arrive in either order: the first waits in a cache under
 * m_, and the second triggers the report.
 */
#include "common/cmd/corehost/internal/analytics/data/containers/containers.h"

#include "base/atoi.h"
#include "base/channel_watch.h"
#include "base/loop.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/events.h"

namespace norvak::corehost::analytics::data::containers {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

namespace events = engineclient::api::types::events;

// A missing attribute and an empty one look the same to the caller.
std::string attribute(const events::Message& m, const std::string& key) {
  auto it = m.Actor.Attributes.find(key);
  return it == m.Actor.Attributes.end() ? "" : it->second;
}

class containerTracker : public containerTrackerImpl {
 public:
  containerTracker(std::function<void(const data::EventContainerRunV2&)> tracker,
                   std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newClient)
      : tracker_(std::move(tracker)), newClient_(std::move(newClient)) {}

  Events events(const base::Context& ctx) override {
    events::ListOptions opts;
    opts.Filters.Add("type", "container");
    // These are the actions that handle() acts on; a new branch there needs its action added here
    // too.
    for (const char* e : {"die", "kill", "start"}) opts.Filters.Add("event", e);
    auto q = engineclient::client::EventsLater(*norvakClient_, ctx, opts);
    return {q.messages, q.errors};
  }
  // Creates the client that events() and inspectContainer() dereference without a check, so it
  // must succeed before either is called.
  base::Error init() override {
    if (!newClient_) return base::Error::New("no engine client");
    auto c = newClient_();
    if (!c.ok()) return c.error();
    norvakClient_ = std::move(*c);
    return {};
  }
  base::Result<engineclient::api::types::container::InspectResponse> inspectContainer(const base::Context& ctx,
                                                                                    const std::string& id) override {
    return norvakClient_->ContainerInspect(ctx, id);
  }
  void track(const ExitData& exit, const data::ImageUsage& usage) override {
    data::EventContainerRunV2 ev;
    // Assigning through the base reference fills just the ImageUsage part of CreateContainer; the
    // exit fields are set one by one below.
    static_cast<data::ImageUsage&>(ev.CreateContainer) = usage;
    ev.CreateContainer.KillSignals = exit.KillSignals;
    ev.CreateContainer.ExecDuration = exit.ExecDuration;
    ev.CreateContainer.ExitCode = exit.ExitCode;
    if (tracker_) tracker_(ev);
  }

 private:
  std::function<void(const data::EventContainerRunV2&)> tracker_;
  std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newClient_;
  std::shared_ptr<engineclient::client::Client> norvakClient_;
};

}  // namespace

void devcontainerCollector::SubmitContainerJSON(const engineclient::api::types::container::InspectResponse& inspection) {
  if (!inspection.Config || !inspection.Config->Labels) return;
  const auto& labels = *inspection.Config->Labels;
  std::lock_guard l(m_);
  // Only the presence of a label counts, not its value, and the two checks are independent: a
  // container with both labels raises both counters.
  if (labels.count("vsc.devcontainer.volume.folder")) startedVendorVSCode_++;
  if (labels.count("com.intellij.devcontainer.id")) startedVendorJetBrains_++;
}

void devcontainerCollector::CollectHeartbeatData(const base::Context&, DailyHeartbeat& heartbeat) {
  // Reading and zeroing happen under one lock, so a start can't slip in between and be lost. After
  // three starts one heartbeat reports 3 and the next 0.
  std::lock_guard l(m_);
  heartbeat.DevContainerVSCodeStarted = std::exchange(startedVendorVSCode_, 0);
  heartbeat.DevContainerJetBrainsStarted = std::exchange(startedVendorJetBrains_, 0);
}

ContainerEventTracker::ContainerEventTracker(
    std::unique_ptr<containerTrackerImpl> impl,
    std::function<void(const engineclient::api::types::container::InspectResponse&)> devcontainer, base::Duration retry)
    : impl_(std::move(impl)), devcontainerHeartbeatCollector_(std::move(devcontainer)), retry_(retry) {}

base::Error ContainerEventTracker::Initialize() { return impl_->init(); }

// One run: a watch of one events stream at a time, then the pause before the next.
struct ContainerEventTracker::following : std::enable_shared_from_this<following> {
  // Raw back pointer: the tracker holds the run through running_, and the callbacks below keep
  // weak references, so they do nothing once the run is gone.
  ContainerEventTracker* tracker = nullptr;
  base::Context ctx;
  std::function<void(base::Error)> finish;
  std::mutex m;
  // True from before a stream is opened until Listened. It decides who finishes the run when the
  // context ends: the watch if true, Ended if false.
  bool watching = false;
  bool finished = false;
  base::ChannelWatch watch;
  // Holds the first post from Start as well as the later retry timers.
  base::LoopRegistration pause;
  base::LoopRegistration end;

  void Listen() {
    {
      std::unique_lock lock(m);
      if (finished) return;
      if (ctx.IsDone()) return Finish(lock);
      // Set under the same lock as the context check, so an Ended that comes while the stream is
      // being opened leaves the finish to the watch.
      watching = true;
    }
    auto [child, cancel] = base::WithCancel(ctx);
    containerTrackerImpl::Events q = tracker->impl_->events(child);
    base::ChannelWatch w(
        "container events", child, {q.messages.get(), q.errors.get()},
        [weak = weak_from_this(), q, child, cancel = std::make_shared<base::ScopedCancel>(cancel)]() {
          auto self = weak.lock();
          if (!self) return base::ChannelWatch::kEnd;
          bool closed = false;
          // Errors are looked at before messages. A closed queue, or an entry that holds no error,
          // is passed on as ErrEOF, so Listened has something to log.
          if (auto e = q.errors->TryRecv(&closed); e || closed) {
            self->Listened(e && *e ? *e : base::ErrEOF);
            return base::ChannelWatch::kEnd;
          }
          // The stream's reader ends with the context and says so on its error queue.
          if (child.IsDone()) return base::ChannelWatch::kWait;
          // One message per call, so the error queue and the context are checked again before the
          // next one.
          if (auto msg = q.messages->TryRecv()) {
            self->tracker->handle(child, *msg);
            return base::ChannelWatch::kAgain;
          }
          return base::ChannelWatch::kWait;
        });
    // Declared before the guard, so it is destroyed after the lock is released.
    base::ChannelWatch old;  // the last stream's, which has ended: it goes outside the lock
    std::lock_guard lock(m);
    old = std::move(watch);
    watch = std::move(w);
  }

  // The stream has ended: the next attempt after the pause, unless the run is over.
  void Listened(const base::Error& err) {
    // The pause that started this stream goes outside the lock: its Listen may still be
    // storing the stream's watch.
    base::LoopRegistration old;
    std::unique_lock lock(m);
    watching = false;
    if (ctx.IsDone()) return Finish(lock);
    log().Warnf("ContainerEventTracker: while listening to container events: %v", err);
    old = std::move(pause);
    pause = base::EventLoop::Process().After("container events", tracker->retry_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Listen();
    });
    lock.unlock();
  }

  // The context's end during a pause: a watch, if there is one, finishes by itself.
  void Ended() {
    base::LoopRegistration p;
    {
      std::lock_guard lock(m);
      p = std::move(pause);
    }
    // Called without m held, because the Listen being cancelled takes m itself. Reading watching
    // only afterwards shows whether that Listen had already begun a stream.
    p.Reset();
    std::unique_lock lock(m);
    if (!watching) Finish(lock);
  }

  // Once; finish is called outside the lock.
  void Finish(std::unique_lock<std::mutex>& lock) {
    if (finished) return;
    finished = true;
    lock.unlock();
    finish({});
  }
};

void ContainerEventTracker::Start(const base::Context& ctx, std::function<void(base::Error)> finish) {
  auto f = std::make_shared<following>();
  f->tracker = this;
  f->ctx = ctx;
  f->finish = std::move(finish);
  {
    std::lock_guard lock(m_);
    running_ = f;
  }
  // Held until both registrations are stored: Listen and Ended take this lock first, so neither
  // can get ahead of the assignments.
  std::lock_guard lock(f->m);
  // The follow request waits for the engine: not on the caller's thread.
  f->pause = base::EventLoop::Process().Post("container events", [weak = std::weak_ptr(f)] {
    if (auto self = weak.lock()) self->Listen();
  });
  f->end = base::EventLoop::Process().WhenDone("container events", ctx, [weak = std::weak_ptr(f)] {
    if (auto self = weak.lock()) self->Ended();
  });
}

base::Error ContainerEventTracker::Run(const base::Context& ctx) {
  // Room for one value lets the finish callback leave its result without waiting for Recv.
  base::Channel<base::Error> done(1);
  Start(ctx, [&done](base::Error err) { (void)done.TrySend(std::move(err)); });
  auto err = done.Recv().value_or(base::Error{});
  // Takes the run out under m_ but lets go of it only on return, when m_ is free again.
  std::shared_ptr<following> ran;
  {
    std::lock_guard lock(m_);
    ran = std::move(running_);
  }
  return err;
}

void ContainerEventTracker::handle(const base::Context& ctx, const events::Message& m) {
  if (m.Type != "container" || m.Actor.ID.empty()) return;
  const std::string& id = m.Actor.ID;
  if (m.Action == "kill") {
    addKillSignal(id, attribute(m, "signal"));
  } else if (m.Action == "start") {
    auto inspection = impl_->inspectContainer(ctx, id);
    if (!inspection.ok()) {
      log().Warnf("Failed to inspect container: %v", inspection.error());
      return;
    }
    if (devcontainerHeartbeatCollector_) devcontainerHeartbeatCollector_(*inspection);
  } else if (m.Action == "die") {
    // If either number fails to parse, no exit is recorded, and signals cached earlier for the id
    // stay where they are.
    auto code = base::Atoi<int64_t>(attribute(m, "exitCode"));
    if (!code.ok()) {
      log().Warnf("Failed to convert exit code to int: %v", code.error());
      return;
    }
    auto duration = base::Atoi<int64_t>(attribute(m, "execDuration"));
    if (!duration.ok()) {
      log().Warnf("Failed to convert exec duration to int: %v", duration.error());
      return;
    }
    recordExit(id, *code, *duration);
  }
}

void ContainerEventTracker::addKillSignal(const std::string& id, const std::string& signal) {
  std::lock_guard l(m_);
  // An entry begun by a kill has complete set to false, so SubmitUsage won't report it before the
  // die event arrives.
  ExitData e = exitDataCache_.Get(id).value_or(ExitData{id, {}, 0, 0, false});
  e.KillSignals.push_back(signal);
  exitDataCache_.Add(id, std::move(e));
}

void ContainerEventTracker::recordExit(const std::string& id, int64_t code, int64_t duration) {
  std::lock_guard l(m_);
  // Signals gathered earlier are carried over: kills with 15 and 9, then a die with code 137 and
  // duration 12, give {15, 9}, 137, 12 and complete.
  ExitData e{id, {}, code, duration, true};
  if (auto before = exitDataCache_.Get(id)) e.KillSignals = before->KillSignals;
  if (auto usage = usageDataCache_.Get(id)) {
    // The tracking callback runs with m_ held, so it must not call back into methods here that
    // lock it.
    impl_->track(e, *usage);
    exitDataCache_.Remove(id);
    return;
  }
  exitDataCache_.Add(id, std::move(e));
}

void ContainerEventTracker::SubmitUsage(const data::ImageUsage& usage) {
  std::lock_guard l(m_);
  // An entry holding only kill signals doesn't count as an exit; the usage is then cached for
  // recordExit to find.
  if (auto e = exitDataCache_.Get(usage.ContainerID); e && e->complete) {
    impl_->track(*e, usage);
    exitDataCache_.Remove(usage.ContainerID);
    return;
  }
  usageDataCache_.Add(usage.ContainerID, usage);
}

std::optional<data::ImageUsage> ContainerEventTracker::cachedUsage(const std::string& id) {
  std::lock_guard l(m_);
  return usageDataCache_.Get(id);
}

std::optional<ExitData> ContainerEventTracker::cachedExit(const std::string& id) {
  std::lock_guard l(m_);
  return exitDataCache_.Get(id);
}

std::shared_ptr<ContainerEventTracker> NewContainerEventTracker(
    std::function<void(const data::EventContainerRunV2&)> trackEvent, heartbeat::Heartbeat& hb,
    std::function<base::Result<std::shared_ptr<engineclient::client::Client>>()> newEngineClient) {
  // Shared by the heartbeat and the inspection callback, so starts seen by the tracker show up in
  // the heartbeat's counts. The engine client isn't created until Initialize.
  auto collector = std::make_shared<devcontainerCollector>();
  hb.RegisterCollector("devcontainer-run", collector);
  return std::make_shared<ContainerEventTracker>(
      std::make_unique<containerTracker>(std::move(trackEvent), std::move(newEngineClient)),
      [collector](const engineclient::api::types::container::InspectResponse& i) { collector->SubmitContainerJSON(i); });
}

}  // namespace norvak::corehost::analytics::data::containers
