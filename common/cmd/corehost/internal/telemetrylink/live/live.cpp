#include "common/cmd/corehost/internal/telemetrylink/live/live.h"

#include "base/describe.h"
#include "common/cmd/corehost/internal/analytics/tracking/optout/optout_settings.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/uuid.h"

namespace norvak::corehost::telemetrylink {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("telemetry");
  return l;
}

struct experimentalSettings {
  bool AllowExperimentalFeatures = false;
};
BOOST_DESCRIBE_STRUCT(experimentalSettings, (), (AllowExperimentalFeatures))

bugsnag::MetaData toMetaData(const Tabs& tabs) {
  bugsnag::MetaData md;
  for (const auto& [tab, values] : tabs) {
    for (const auto& [k, v] : values) md[tab][k] = v;
  }
  return md;
}

}  // namespace

void Live::TrackEvent(const std::string& name, const base::json::Any& fields) {
  if (!t_ || !t_->tracker) return;
  std::map<std::string, base::json::Any> properties;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) properties[it.key()] = it.value();
  }
  t_->tracker->Track(name, properties);
}

void Live::Count(const std::string& name, double delta, const std::map<std::string, std::string>& attrs) {
  telemetry::Attributes attributes;
  for (const auto& [k, v] : attrs) attributes.push_back({k, v});
  telemetry::FloatCounter(name).Add(base::Context::Background(), delta, attributes);
}

void Live::FYI(const base::Error& err, const Tabs& tabs) { bugsnag::FYI(err, toMetaData(tabs)); }

void Live::UserIsBlocked(const base::Error& err, const Tabs& tabs) { bugsnag::UserIsBlocked(err, toMetaData(tabs)); }

void Live::SetTabValue(const std::string& tab, const base::json::Any& value) { bugsnag::SetTabValue(tab, value); }

void Live::Shutdown() {
  if (t_) t_->Shutdown();
}

std::shared_ptr<Telemetry> StartLive(const base::Context& ctx, const std::shared_ptr<component::Factory>& factory,
                                     analytics::startup::Options options) {
  auto gate = component::NewSettings<analytics::tracking::optout::settings>(factory);
  options.gate_settings.get = [gate] { return gate->Get(); };
  options.gate_settings.onChange = [gate](auto cb) { gate->OnChanges(std::move(cb)); };
  if (!options.allow_experimental) {
    auto experimental = component::NewSettings<experimentalSettings>(factory);
    options.allow_experimental = [experimental] { return experimental->Get().AllowExperimentalFeatures; };
  }
  if (options.session_id.empty()) options.session_id = telemetry::NewUUID();
  auto t = analytics::startup::Start(ctx, std::move(options));
  if (!t.ok()) {
    log().WithError(t.error()).Warn("telemetry is off for this run");
    return std::make_shared<NoTelemetry>();
  }
  return std::make_shared<Live>(*t);
}

}  // namespace norvak::corehost::telemetrylink
