#include "common/cmd/corehost/internal/analytics/data/containers/containers.h"

#include "base/atoi.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/client/events.h"

namespace norvak::corehost::analytics::data::containers {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

namespace events = engineclient::api::types::events;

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
    for (const char* e : {"die", "kill", "start"}) opts.Filters.Add("event", e);
    auto q = engineclient::client::Events(*norvakClient_, ctx, opts);
    return {q.messages, q.errors};
  }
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
  if (labels.count("vsc.devcontainer.volume.folder")) startedVendorVSCode_++;
  if (labels.count("com.intellij.devcontainer.id")) startedVendorJetBrains_++;
}

void devcontainerCollector::CollectHeartbeatData(const base::Context&, DailyHeartbeat& heartbeat) {
  std::lock_guard l(m_);
  heartbeat.DevContainerVSCodeStarted = std::exchange(startedVendorVSCode_, 0);
  heartbeat.DevContainerJetBrainsStarted = std::exchange(startedVendorJetBrains_, 0);
}

ContainerEventTracker::ContainerEventTracker(
    std::unique_ptr<containerTrackerImpl> impl,
    std::function<void(const engineclient::api::types::container::InspectResponse&)> devcontainer, base::Duration retry)
    : impl_(std::move(impl)), devcontainerHeartbeatCollector_(std::move(devcontainer)), retry_(retry) {}

base::Error ContainerEventTracker::Initialize() { return impl_->init(); }

base::Error ContainerEventTracker::Run(const base::Context& ctx) {
  for (;;) {
    {
      auto [child, cancel] = base::WithCancel(ctx);
      base::ScopedCancel done(cancel);
      if (auto err = listen(child)) log().Warnf("ContainerEventTracker: while listening to container events: %v", err);
    }
    if (ctx.WaitFor(retry_)) return {};
  }
}

base::Error ContainerEventTracker::listen(const base::Context& ctx) {
  auto q = impl_->events(ctx);
  for (;;) {
    std::optional<events::Message> msg;
    base::Error ended;
    bool gotError = false;
    base::Select(ctx, {base::SelectCase::Recv<events::Message>(*q.messages, [&](auto m) { msg = std::move(m); }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](std::optional<base::Error> e) {
                         gotError = true;
                         ended = e && *e ? *e : base::ErrEOF;
                       })});
    if (gotError) return ended;
    if (ctx.IsDone()) {
      // The stream's reader ends with the context and says so on its error queue.
      (void)q.errors->Recv();
      return {};
    }
    if (msg) handle(ctx, *msg);
  }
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
  ExitData e = exitDataCache_.Get(id).value_or(ExitData{id, {}, 0, 0, false});
  e.KillSignals.push_back(signal);
  exitDataCache_.Add(id, std::move(e));
}

void ContainerEventTracker::recordExit(const std::string& id, int64_t code, int64_t duration) {
  std::lock_guard l(m_);
  ExitData e{id, {}, code, duration, true};
  if (auto before = exitDataCache_.Get(id)) e.KillSignals = before->KillSignals;
  if (auto usage = usageDataCache_.Get(id)) {
    impl_->track(e, *usage);
    exitDataCache_.Remove(id);
    return;
  }
  exitDataCache_.Add(id, std::move(e));
}

void ContainerEventTracker::SubmitUsage(const data::ImageUsage& usage) {
  std::lock_guard l(m_);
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
  auto collector = std::make_shared<devcontainerCollector>();
  hb.RegisterCollector("devcontainer-run", collector);
  return std::make_shared<ContainerEventTracker>(
      std::make_unique<containerTracker>(std::move(trackEvent), std::move(newEngineClient)),
      [collector](const engineclient::api::types::container::InspectResponse& i) { collector->SubmitContainerJSON(i); });
}

}  // namespace norvak::corehost::analytics::data::containers
