/*
 * Gathers usage records, inventories and the heartbeat and hands them to the tracker, driven by
 * direct calls, a periodic timer and engine states. An engine state travels from the dispatcher
 * through a weak listener to HandleEvent and updateNorvakState, which moves the sending onto
 * tasks. The timer and the tasks hold weak pointers, so they do nothing once the client is gone.
 * An absent dependency leaves out the sends that need it.
 */
#include "common/cmd/corehost/internal/analytics/client.h"

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("analytics");
  return l;
}

// An update counts as having come up (or not) only within this time of its installation.
constexpr int64_t kUpdateReportWindowSeconds = 600;

bool updateJustInstalled(const Settings& s) {
  // Zero means that no update is waiting to be reported; sendUpdateEvent writes it back after a
  // report.
  if (s.UpdateInstallTime == 0) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  // The limit itself is outside: 599 seconds after the installation still counts, 600 does not.
  return now - s.UpdateInstallTime < kUpdateReportWindowSeconds;
}

// The dispatcher keeps its listeners: it must not keep the client alive.
class listener : public events::EventListener {
 public:
  explicit listener(std::weak_ptr<events::EventListener> l) : l_(std::move(l)) {}
  base::Error HandleEvent(events::Event event) override {
    // The lock keeps the client alive for the length of the call. Once the client is gone, events
    // are dropped and reported as handled.
    if (auto l = l_.lock()) return l->HandleEvent(std::move(event));
    return {};
  }

 private:
  std::weak_ptr<events::EventListener> l_;
};

}  // namespace

analytics::analytics(ClientDeps deps) : d_(std::move(deps)) {}

// The timer ends before the tasks are stopped, both while the members they use still exist. The
// weak pointers have expired by now, so a task that starts this late finds no client and returns.
analytics::~analytics() {
  heartbeats_.Reset();
  tasks_.Stop();
}

std::shared_ptr<analytics> NewClient(ClientDeps deps) {
  auto a = std::make_shared<analytics>(std::move(deps));
  // weak_from_this works only once a shared_ptr owns the object, which is why subscribing happens
  // here and not in the constructor.
  if (a->d_.eventDispatcher) a->d_.eventDispatcher->Subscribe(std::make_shared<listener>(a->weak_from_this()));
  if (a->d_.heartbeat) {
    if (a->d_.dataCache) a->d_.dataCache->RegisterCollector(*a->d_.heartbeat);
    for (const auto& [name, c] : a->d_.collectors) a->d_.heartbeat->RegisterCollector(name, c);
  }
  return a;
}

// Callers run the returned function after their last send. Without a tracker it is an empty
// function, so they need no check of their own.
std::function<void()> analytics::hold() {
  if (!d_.tracker) return [] {};
  return d_.tracker->Wait();
}

void analytics::ResetImageUsageCounter() {
  if (d_.dataCache) d_.dataCache->ResetImageUsageCounter();
}

void analytics::SendCliUsage() {
  // The tracker is checked before the records are taken, since taking them drains the cache and
  // they would be lost with nowhere to go.
  if (!d_.dataCache || !d_.tracker) return;
  for (const auto& u : d_.dataCache->GetCliUsage()) {
    data::DailyCliUsage e;
    e.Command = u.Command;
    e.Context = u.Context;
    e.Source = u.Source;
    e.Status = u.Status;
    e.Count = u.Count;
    e.DurationSecs = u.DurationSecs;
    e.InvocationsFromTerminal = u.InvocationsFromTerminal;
    d_.tracker->TrackEvent(e);
  }
}

void analytics::SendNorvakCliUsage() {
  if (!d_.dataCache || !d_.tracker) return;
  for (const auto& u : d_.dataCache->GetNorvakCliUsage()) {
    data::DailyVSIntegrationBinaryUsage e;
    e.Count = u.Count;
    e.Flag = u.Flag;
    e.Status = u.Status;
    e.Verbose = u.Verbose;
    d_.tracker->TrackEvent(e);
  }
}

void analytics::sendDailyHeartbeat(const base::Context& ctx, const std::string& reason) {
  if (ctx.IsDone()) return;
  // Without settings there is no consent to read, and that counts as analytics being off.
  if (!d_.settings || !d_.settings->Get().AnalyticsEnabled) return;
  if (!d_.heartbeat || !d_.tracker) return;
  // The heartbeat is assembled under a context that ends after 30 seconds, or sooner if the
  // caller's does. A missing result means that nothing is sent.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  std::optional<data::DailyHeartbeat> hb = d_.heartbeat->Event(bounded);
  cancel();
  if (!hb) return;
  log().Infof("sending heartbeat (%s)", reason);
  hb->GeneratedAt = reason;
  d_.tracker->TrackEvent(*hb);
}

void analytics::SendDailyHeartbeat(const base::Context& ctx) {
  auto release = hold();
  sendDailyHeartbeat(ctx, "request");
  release();
}

void analytics::SendShutdownHeartbeatAndUsage(const base::Context& ctx) {
  auto release = hold();
  if (d_.unpause) {
    // A failed unpause is logged and no more: the usage records and the heartbeat are still sent.
    if (auto err = d_.unpause(ctx)) log().Errorf("unpausing for analytics before shutdown: %v", err);
  }
  SendCliUsage();
  SendNorvakCliUsage();
  sendDailyHeartbeat(ctx, "shutdown");
  release();
}

void analytics::StartHeartbeats(const base::Context& ctx) {
  std::weak_ptr<analytics> self = weak_from_this();
  const base::Duration period = d_.heartbeatPeriod;
  // A timer of the event loop's pool between heartbeats, not a thread asleep for 16 hours.
  base::Periodic next("analytics heartbeats", period, [self, ctx, period]() -> base::Duration {
    auto a = self.lock();
    // A cancelled context does not remove the timer; its later runs end here without sending.
    if (!a || ctx.IsDone()) return period;
    auto release = a->hold();
    a->sendDailyHeartbeat(ctx, "interval");
    a->SendCliUsage();
    a->SendNorvakCliUsage();
    // Of the occasions that send a heartbeat, this is the one that also resets the image counter,
    // after the heartbeat has been assembled.
    a->ResetImageUsageCounter();
    release();
    return period;
  });
  // The lock covers concurrent calls of StartHeartbeats. A later call replaces the earlier timer
  // instead of adding a second one.
  std::lock_guard lock(heartbeatsMu_);
  heartbeats_ = std::move(next);
}

base::Error analytics::HandleEvent(events::Event event) {
  if (!event.Norvak.empty()) updateNorvakState(event.Norvak);
  return {};
}

void analytics::updateNorvakState(const std::string& state) {
  Settings s = d_.settings ? d_.settings->Get() : Settings{};
  std::weak_ptr<analytics> self = weak_from_this();
  if (state == "running") {
    // This check merely saves a task. Two "running" states in quick succession can both pass it,
    // and the exchange in sendStartupEvents then lets one of them through.
    if (!s.KubernetesEnabled && !startupEventsSent_.load()) {
      tasks_.Go("analytics startup events", [self](const base::Context&) {
        // The background context keeps the startup sequence independent of the context the task
        // group passes in.
        if (auto a = self.lock()) a->sendStartupEvents(base::Context::Background());
      });
    }
    if (updateJustInstalled(s)) {
      tasks_.Go("analytics update event", [self](const base::Context&) {
        if (auto a = self.lock()) a->sendUpdateEvent<data::EventUpdateSuccess>();
      });
    }
  } else if (state == "failed to stop" || state == "failed to start") {
    if (updateJustInstalled(s)) {
      tasks_.Go("analytics update event", [self](const base::Context&) {
        if (auto a = self.lock()) a->sendUpdateEvent<data::EventUpdateFailure>();
      });
    }
  }
}

template <typename E>
void analytics::sendUpdateEvent() {
  // The install time goes first: an update is reported at most once even when corehost dies
  // between the two, and whoever sees the event finds the record already cleared.
  if (d_.settingsUpdater) d_.settingsUpdater->Update([](Settings* s) { s->UpdateInstallTime = 0; });
  if (d_.tracker) d_.tracker->TrackEvent(E{});
}

void analytics::sendStartupEvents(const base::Context& ctx) {
  // The flag is set before anything is sent, so one caller per client gets past this line and the
  // sequence is not repeated if a send comes to nothing.
  if (startupEventsSent_.exchange(true)) {
    log().Warn("startup events already sent");
    return;
  }
  log().Info("sending startup events");
  auto release = hold();
  if (d_.tracker) d_.tracker->TrackEvent(data::EventBackendStarted{});
  sendDailyHeartbeat(ctx, "startup");
  SendCliUsage();
  SendNorvakCliUsage();
  sendInstalledToolsUsage("startup");
  release();
}

void analytics::sendInstalledToolsUsage(const std::string& reason) {
  if (reason != "startup" || !d_.toolsAnalyser || !d_.tracker) return;
  auto shell = d_.toolsAnalyser->GetUserShell();
  // Without a shell the method ends here, so the hardware inventory is left out along with the
  // tools.
  if (!shell.ok()) {
    log().Warnf("tools analyzer: %s", shell.error());
    return;
  }
  data::EventInstalledTools tools;
  tools.Tools = d_.toolsAnalyser->GetTools();
  tools.Shell = {shell->RedactedCMD, shell->Name};
  d_.tracker->TrackEvent(tools);
  if (d_.hwAnalyser) {
    data::EventHw hw;
    // Assigns just the data::Hw part of the event and leaves the rest of it as constructed.
    static_cast<data::Hw&>(hw) = d_.hwAnalyser->Hw();
    d_.tracker->TrackEvent(hw);
  }
}

}  // namespace norvak::corehost::analytics
