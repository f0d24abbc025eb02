/*
 * Turns a list of configuration URIs into one configuration text and runs a telemetry collector on
 * it. Start and Run both resolve the URIs first, through the platform's providers and the two
 * defined here, and a failure there ends the call before a component factory is made. The
 * factories are the platform's own plus adapters that wrap processors, exporters and connectors. A
 * wrapped processor works on its batch and then calls the next consumer itself, so an error
 * further down the pipeline travels back through the return values.
 */
#include "common/cmd/corehost/internal/otelmgr/collector/collector.h"

#include "base/format.h"
#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"
#include "common/cmd/corehost/internal/otelmgr/collector/embedded.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/otel/collector/collector.h"
#include "common/pkg/otel/collector/connector/connector.h"
#include "common/pkg/otel/collector/exporter/exporter.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::corehost::otelmgr::collector {
namespace {

namespace oc = otel::collector;

// Answers `embed:` URIs by looking the file name up in EmbeddedConfigs(), so these configurations
// need no file on disk.
class embedConfigProvider final : public oc::ConfigProvider {
 public:
  std::string Scheme() const override { return "embed"; }
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    std::string name = uri;
    // The prefix is six characters long: "embed:translume_otelcol.yaml" is looked up as
    // "translume_otelcol.yaml". A name without the prefix is looked up as it stands.
    if (name.starts_with("embed:")) name.erase(0, 6);
    auto it = EmbeddedConfigs().find(name);
    if (it == EmbeddedConfigs().end()) return base::Error::New("unknown embedded config: " + uri);
    return std::string(it->second);
  }
};

// Answers `orlumo:` URIs with values known only at run time: the two listener sockets and the
// upload endpoint. Each answer is a piece of YAML that a configuration draws in with a reference
// such as ${orlumo:user_analytics_socket}.
class orlumoConfigProvider final : public oc::ConfigProvider {
 public:
  orlumoConfigProvider(ListenerSockets sockets, std::string upload)
      : sockets(std::move(sockets)), upload(std::move(upload)) {}
  std::string Scheme() const override { return "orlumo"; }
  base::Result<std::string> Retrieve(const base::Context&, const std::string& uri) override {
    // The prefix is required here because the key is cut out at the fixed offset 7, the length of
    // "orlumo:".
    if (!uri.starts_with("orlumo:")) {
      return base::Error::New(base::Sprintf("%q uri is not supported by %q provider", uri, "orlumo"));
    }
    const std::string key = uri.substr(7);
    // The two socket keys answer with a mapping of transport and endpoint, the upload key with a
    // single quoted string. A configuration has to place each where that shape fits.
    if (key == "user_analytics_socket") return socket(sockets.UserAnalytics);
    if (key == "system_telemetry_socket") return socket(sockets.SystemTelemetry);
    if (key == "system_telemetry_upload_endpoint") return quoted(upload);
    return base::Error::New("unknown internal config uri: " + uri);
  }

 private:
  // A JSON string is also a double-quoted YAML scalar, so a colon, a `#` or a quote inside the
  // value cannot change how the fragment is parsed.
  static std::string quoted(const std::string& s) { return *base::json::Marshal(s) + "\n"; }
  static std::string socket(std::string path) {
    if (path.starts_with("unix://")) path.erase(0, 7);
    return "transport: unix\nendpoint: " + quoted(path);
  }
  const ListenerSockets sockets;
  const std::string upload;
};

// The usage-event tracker behind the analytics exporters: it queues or drops the event by the
// user's consent, so a hand-over never fails.
class analyticsClientAdapter final : public oc::exporter::Client {
 public:
  explicit analyticsClientAdapter(std::shared_ptr<analytics::tracking::LegacyTracker> t) : tracker(std::move(t)) {}
  base::Error Track(const std::string& event, const oc::exporter::Properties& properties) override {
    // Without a tracker the event is dropped, and the exporter still gets success.
    if (tracker) tracker->Track(event, properties);
    return {};
  }

 private:
  std::shared_ptr<analytics::tracking::LegacyTracker> tracker;
};

// The processors of this system as collector components.
class composeCmd final : public oc::Component {
 public:
  composeCmd(std::unique_ptr<oc::processor::composecmd::Processor> p, oc::ConsumerPtr next)
      : p(std::move(p)), next(std::move(next)) {}
  base::Error ConsumeTraces(oc::Traces& b) override {
    // Processor and next consumer are given the same batch object, so whatever the processor
    // changes in it is what the rest of the pipeline sees.
    p->ProcessTraces(b);
    return next->ConsumeTraces(b);
  }

 private:
  std::unique_ptr<oc::processor::composecmd::Processor> p;
  oc::ConsumerPtr next;
};

// The trace processor here takes the run context but no settings; its configuration is checked in
// the factory and not passed on.
class composeProjectKey final : public oc::Component {
 public:
  composeProjectKey(const base::Context& ctx, oc::ConsumerPtr next) : p(ctx), next(std::move(next)) {}
  base::Error ConsumeTraces(oc::Traces& b) override {
    p.ProcessTraces(b);
    return next->ConsumeTraces(b);
  }

 private:
  oc::processor::composeprojectkey::Processor p;
  oc::ConsumerPtr next;
};

class metricLimit final : public oc::Component {
 public:
  metricLimit(std::unique_ptr<oc::processor::metriclimit::Processor> p, oc::ConsumerPtr next)
      : p(std::move(p)), next(std::move(next)) {}
  base::Error ConsumeMetrics(oc::Metrics& b) override {
    p->ProcessMetrics(b);
    // A batch left without resource metrics ends here as a success. The next consumer is not
    // called with an empty batch, unlike in the trace and log adapters, which pass on whatever
    // remains.
    if (b.resource_metrics_size() == 0) return {};
    return next->ConsumeMetrics(b);
  }

 private:
  std::unique_ptr<oc::processor::metriclimit::Processor> p;
  oc::ConsumerPtr next;
};

class eventLimit final : public oc::Component {
 public:
  eventLimit(oc::processor::eventlimit::Config c, oc::ConsumerPtr next) : p(c), next(std::move(next)) {}
  base::Error ConsumeLogs(oc::Logs& b) override {
    p.ProcessLogs(b);
    return next->ConsumeLogs(b);
  }

 private:
  oc::processor::eventlimit::Processor p;
  oc::ConsumerPtr next;
};

// Differs from the other adapters in sending on a new batch instead of the one it received. The
// merged batch is a local, so a consumer must not keep a reference to it after ConsumeLogs
// returns.
class mergeLogs final : public oc::Component {
 public:
  mergeLogs(oc::processor::merge::Config c, oc::ConsumerPtr next) : c(std::move(c)), next(std::move(next)) {}
  base::Error ConsumeLogs(oc::Logs& b) override {
    oc::Logs merged = oc::processor::merge::ProcessLogs(c, b);
    return next->ConsumeLogs(merged);
  }

 private:
  const oc::processor::merge::Config c;
  oc::ConsumerPtr next;
};

// Refuses a processor that is configured into a pipeline of the wrong signal. The adapters above
// each override the Consume method of one signal only, so the mismatch has to be caught when the
// component is created.
base::Error onlySignal(const oc::CreateSettings& cs, oc::Signal s) {
  if (cs.PipelineSignal == s) return {};
  return base::Error::New(base::Sprintf("%s does not take %s", cs.ID, oc::SignalName(cs.PipelineSignal)));
}

// The platform's factories come first and the additions follow. Both the segment exporter and the
// compose flag exporter share the one client.
oc::Factories Components(const std::shared_ptr<oc::exporter::Client>& client,
                         const oc::exporter::LegacyUsageClientFactory& legacyUsage,
                         const std::shared_ptr<features::Query>& featuresQuery) {
  oc::Factories f = oc::PlatformFactories();
  f.push_back({"compose_project_key", oc::Kind::Processor, [](const oc::CreateSettings& cs) -> base::Result<oc::ComponentPtr> {
                 if (auto err = onlySignal(cs, oc::Signal::Traces)) return err;
                 // Run for its error alone: there is no parsed value to hand to the processor.
                 if (auto err = oc::processor::composeprojectkey::ParseConfig(cs.Config)) return err;
                 return oc::ComponentPtr(std::make_shared<composeProjectKey>(cs.RunContext, cs.Next.at(cs.PipelineSignal)));
               }});
  f.push_back({"compose_cmd_processor", oc::Kind::Processor, [](const oc::CreateSettings& cs) -> base::Result<oc::ComponentPtr> {
                 if (auto err = onlySignal(cs, oc::Signal::Traces)) return err;
                 auto c = oc::processor::composecmd::ParseConfig(cs.Config);
                 if (!c.ok()) return c.error();
                 return oc::ComponentPtr(std::make_shared<composeCmd>(
                     std::make_unique<oc::processor::composecmd::Processor>(cs.RunContext, *c), cs.Next.at(cs.PipelineSignal)));
               }});
  f.push_back({"metriclimit", oc::Kind::Processor, [](const oc::CreateSettings& cs) -> base::Result<oc::ComponentPtr> {
                 if (auto err = onlySignal(cs, oc::Signal::Metrics)) return err;
                 auto c = oc::processor::metriclimit::ParseConfig(cs.Config);
                 if (!c.ok()) return c.error();
                 // Creating this processor can fail even after its configuration has parsed, so
                 // both errors are returned before the adapter is made.
                 auto p = oc::processor::metriclimit::Processor::New(*c);
                 if (!p.ok()) return p.error();
                 return oc::ComponentPtr(std::make_shared<metricLimit>(std::move(*p), cs.Next.at(cs.PipelineSignal)));
               }});
  f.push_back({"eventlimit", oc::Kind::Processor, [](const oc::CreateSettings& cs) -> base::Result<oc::ComponentPtr> {
                 if (auto err = onlySignal(cs, oc::Signal::Logs)) return err;
                 auto c = oc::processor::eventlimit::ParseConfig(cs.Config);
                 if (!c.ok()) return c.error();
                 return oc::ComponentPtr(std::make_shared<eventLimit>(*c, cs.Next.at(cs.PipelineSignal)));
               }});
  f.push_back({"merge", oc::Kind::Processor, [](const oc::CreateSettings& cs) -> base::Result<oc::ComponentPtr> {
                 if (auto err = onlySignal(cs, oc::Signal::Logs)) return err;
                 auto c = oc::processor::merge::ParseConfig(cs.Config);
                 if (!c.ok()) return c.error();
                 return oc::ComponentPtr(std::make_shared<mergeLogs>(*c, cs.Next.at(cs.PipelineSignal)));
               }});
  // Stays an empty function when there is no feature query, and is passed to the segment exporter
  // in that state.
  oc::exporter::FeaturesQuery features;
  if (featuresQuery) {
    // The shared pointer is captured by value, so the query lives as long as the function does.
    // The callback receives no context, hence the background one.
    features = [featuresQuery](std::string_view name) {
      return featuresQuery->IsEnabled(base::Context::Background(), std::string(name));
    };
  }
  f.push_back(oc::exporter::NewOrlumoSegmentFactory(client, features));
  f.push_back(oc::exporter::NewComposeFlagMetricsExporterFactory(client));
  f.push_back(oc::exporter::NewLegacyUsageFactory(legacyUsage));
  f.push_back(oc::connector::NewComposeFlagMetricsConnectorFactory());
  f.push_back(oc::connector::NewMetricsLogConnectorFactory());
  return f;
}

}  // namespace

// The list is built at the first call and the returned reference stays valid afterwards. A new
// embedded file takes effect in this half only when it is named here, and its place decides when
// it is merged.
const std::vector<std::string>& UserAnalyticsConfigURIs() {
  static const std::vector<std::string> uris = {
      "embed:user_analytics_otelcol.yaml",  "embed:compose_team_otelcol.yaml", "embed:translume_otelcol.yaml",
      "embed:core_build_team_otelcol.yaml", "embed:cadenza_team_otelcol.yaml", "embed:runtime_team_otelcol.yaml"};
  return uris;
}

// Kept apart from the user-analytics list so that the system half can be resolved and run alone.
const std::vector<std::string>& SystemTelemetryConfigURIs() {
  static const std::vector<std::string> uris = {"embed:system_telemetry_otelcol.yaml"};
  return uris;
}

// The providers are made anew for each call, and the orlumo one keeps its own copies of the
// sockets and the endpoint from these options.
base::Result<std::string> ResolvedConfig(const base::Context& ctx, const Options& opts) {
  std::vector<oc::ConfigProviderPtr> providers = {
      oc::NewFileProvider(), oc::NewEnvProvider(), oc::NewYAMLProvider(), std::make_shared<embedConfigProvider>(),
      std::make_shared<orlumoConfigProvider>(opts.ListenerSockets, opts.SystemOTLPUploadEndpoint)};
  return oc::ResolveConfigWithOwnTelemetryForced(ctx, opts.ConfigURIs, providers);
}

void Start(const base::Context& ctx, const Options& opts, std::function<void(base::Error)> stopped) {
  auto config = ResolvedConfig(ctx, opts);
  // On this path the callback runs on the caller's thread before Start returns, so the caller must
  // not hold a lock that the callback takes.
  if (!config.ok()) return stopped(config.error());
  // The tracker is wrapped even when it is null, so the exporters receive a client object in
  // either case.
  oc::Serve(ctx, *config, Components(std::make_shared<analyticsClientAdapter>(opts.Tracker), opts.LegacyUsageClientFactory,
                       opts.FeaturesQuery),
            std::move(stopped));
}

// The blocking counterpart of Start: a resolution error is the return value here, not an argument
// to a callback.
base::Error Run(const base::Context& ctx, const Options& opts) {
  auto config = ResolvedConfig(ctx, opts);
  if (!config.ok()) return config.error();
  return oc::Run(ctx, *config, Components(std::make_shared<analyticsClientAdapter>(opts.Tracker), opts.LegacyUsageClientFactory,
                       opts.FeaturesQuery));
}

}  // namespace norvak::corehost::otelmgr::collector
