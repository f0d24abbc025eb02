// Everything corehost needs to start its telemetry, in the order the backend assembles it:
// the event dispatcher, the send gate, the feature flags and the usage-event tracker, the
// change broadcaster and the event ring, tracing and metrics, and crash reports.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/events/ring.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/telemetry/otel.h"

namespace norvak::corehost::analytics::startup {

struct Options {
  std::string session_id;
  // Empty: tracing and metrics stay off.
  std::string otlp_endpoint;
  std::shared_ptr<version::model::Versions> versions;
  tracking::BackendOptions backend;
  // The send gate's settings and the setting AllowExperimentalFeatures.
  tracking::optout::SettingsView gate_settings;
  std::function<bool()> allow_experimental;
  // Where crash reports go (empty: the service's own) and through what.
  bugsnag::Options reports;
  bool dev_mode = false;
  // Files in the user's group folder unless given.
  std::string features_overrides_file;
  std::string settings_file;
  // Tests replace the transports of usage events.
  tracking::TransportFactory transports = tracking::NewTransports;
};

struct Telemetry {
  std::shared_ptr<events::dispatcher> dispatcher;
  std::shared_ptr<events::Logger> ring;
  std::shared_ptr<features::Manager> features;
  std::shared_ptr<features::broadcaster> broadcaster;
  std::shared_ptr<tracking::optout::OptOutTierValidation> gate;
  std::shared_ptr<tracking::Tracker> tracker;
  heartbeat::Heartbeat* heartbeat = nullptr;
  telemetry::ShutdownFunc otel_shutdown;

  // Drains the tracker, flushes spans, metrics and reports (2 s for the exporters).
  void Shutdown();
};

// The application settings manager's events, through the tracker.
std::shared_ptr<app::Tracker> AppTracker(std::shared_ptr<tracking::Tracker> tracker);

// A failed tracing set-up only costs tracing ("OTel tracing failed to initialize"); a tracker
// that cannot initialise fails the start ("initializing tracker").
base::Result<std::shared_ptr<Telemetry>> Start(const base::Context& ctx, Options options);

}  // namespace norvak::corehost::analytics::startup
