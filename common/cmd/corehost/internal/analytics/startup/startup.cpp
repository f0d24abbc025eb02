/*
 * Assembles corehost's telemetry and takes it down again. Start sets up tracing and crash reports
 * first, so that later steps can report failures, then builds the gate, the feature flags and the
 * tracker that uses them, and initialises the tracker last. Two small adapters connect the tracker
 * to the heartbeat and to the application settings manager. The returned Telemetry owns most of
 * the parts, and its Shutdown ends them in order.
 */
#include "common/cmd/corehost/internal/analytics/startup/startup.h"

#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/system/system.h"

namespace norvak::corehost::analytics::startup {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tracing");
  return l;
}

// Hands the heartbeat's counters to the tracker.
class trackerCollector : public heartbeat::Collector {
 public:
  // The heartbeat is a process-wide instance and may outlast the tracker. A weak pointer keeps the
  // registration from prolonging the tracker's life; once the tracker is gone, collecting does
  // nothing.
  explicit trackerCollector(std::weak_ptr<tracking::Tracker> t) : t_(std::move(t)) {}
  void CollectHeartbeatData(const base::Context& ctx, heartbeat::DailyHeartbeat& hb) override {
    if (auto t = t_.lock()) t->CollectHeartbeatData(ctx, hb);
  }

 private:
  std::weak_ptr<tracking::Tracker> t_;
};

class appTracker : public app::Tracker {
 public:
  explicit appTracker(std::shared_ptr<tracking::Tracker> t) : t_(std::move(t)) {}
  // Maps the manager's event names to catalogue types. Only LegacyEvent carries its action and
  // properties along; an unknown name is logged and not sent.
  void TrackEvent(const app::UsageEvent& e) override {
    if (e.Name == "LegacyEvent") {
      data::LegacyEvent ev;
      ev.Action = e.Action;
      ev.Properties = e.Properties;
      t_->TrackEvent(ev);
    } else if (e.Name == "ActionRestart") {
      t_->TrackEvent(data::ActionRestart{});
    } else if (e.Name == "ActionSwitchToWSL2") {
      t_->TrackEvent(data::ActionSwitchToWSL2{});
    } else if (e.Name == "ActionSwitchToHyperV") {
      t_->TrackEvent(data::ActionSwitchToHyperV{});
    } else {
      log().Errorf("event %s is not in the analytics event catalogue", e.Name);
    }
  }

 private:
  std::shared_ptr<tracking::Tracker> t_;
};

}  // namespace

std::shared_ptr<app::Tracker> AppTracker(std::shared_ptr<tracking::Tracker> tracker) {
  return std::make_shared<appTracker>(std::move(tracker));
}

base::Result<std::shared_ptr<Telemetry>> Start(const base::Context& ctx, Options o) {
  auto t = std::make_shared<Telemetry>();
  auto otel = telemetry::InitializeOTel(ctx, "backend",
                                        {.OTLPEndpoint = o.otlp_endpoint, .UserID = paths::UserID(),
                                         .Versions = o.versions});
  if (otel.ok()) {
    // Left empty when tracing failed, which is how Shutdown knows to skip it.
    t->otel_shutdown = *otel;
  } else {
    log().WithError(otel.error()).Warn("OTel tracing failed to initialize");
  }

  bugsnag::StartBugsnag(ctx, o.reports);
  if (o.dev_mode) bugsnag::EnableDevMode();
  // Without a settings getter there is no consent, so reports stay disabled.
  bool consent = o.gate_settings.get && o.gate_settings.get().AnalyticsEnabled;
  consent ? bugsnag::Enable() : bugsnag::Disable();
  // Put in place before the tracker exists, so cache failures during its initialisation are
  // reported too. It captures nothing and so does not depend on this Telemetry.
  writecache::SetReporter([](const std::string& message, const base::Error& err, const std::vector<std::string>& extra) {
    bugsnag::MetaData md;
    for (size_t i = 0; i < extra.size(); ++i) md["debug"][std::to_string(i)] = extra[i];
    // Some cache reports, such as an entry without sessionId, may carry no error; the message then
    // becomes the error itself.
    bugsnag::FYI(err ? base::Wrap(err, message) : base::Error::New(message), md);
  });

  t->dispatcher = events::NewDispatcher();
  t->gate = tracking::optout::NewOptOutTierValidation(o.gate_settings);
  t->features = std::make_shared<features::Manager>(
      o.features_overrides_file.empty() ? paths::UserPaths().GroupDir("features-overrides.json")
                                        : o.features_overrides_file,
      o.allow_experimental);
  tracking::TrackerDeps deps;
  deps.session_id = o.session_id;
  deps.system_info = &system::DefaultInfoGetter();
  // The tracker gets a plain pointer to it, so it has to live as long as the process.
  static version::loader versions;
  deps.versions = &versions;
  deps.gate = t->gate;
  // A plain pointer as well: the manager belongs to the Telemetry and must outlive the tracker's
  // use of it.
  deps.features = t->features.get();
  deps.options = o.backend;
  deps.settings_file = o.settings_file.empty() ? paths::UserPaths().GroupDir("settings-store.json") : o.settings_file;
  deps.transports = o.transports;
  t->tracker = std::make_shared<tracking::Tracker>(std::move(deps));
  t->broadcaster = features::NewBroadcaster(*t->features);
  t->ring = events::NewLogger(*t->dispatcher);
  t->heartbeat = &heartbeat::Instance();
  t->heartbeat->RegisterCollector("tracker", std::make_shared<trackerCollector>(t->tracker));
  if (auto err = t->tracker->Initialize(ctx)) return base::Wrap(err, "initializing tracker");
  return t;
}

void Telemetry::Shutdown() {
  // The tracker goes first, since its last sends may still produce reports and spans for the two
  // flushes below.
  if (tracker) tracker->Shutdown();
  bugsnag::Flush();
  if (otel_shutdown) {
    // A fresh context, so the flush does not depend on the one given to Start, which may have
    // ended by now.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    otel_shutdown(ctx);
    cancel();
  }
}

}  // namespace norvak::corehost::analytics::startup
