// A small telemetry collector: receivers, processors, exporters and connectors joined into
// pipelines by a YAML configuration merged from several sources. Only what this system's
// configurations use is here; anything else in a configuration is an error, not silence.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector {

using processor::Logs;
using processor::Metrics;
using processor::Traces;

enum class Signal { Traces, Metrics, Logs };
std::string_view SignalName(Signal s);

// What flows down a pipeline; each consumer may change what it is handed.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual base::Error ConsumeTraces(Traces& batch);
  virtual base::Error ConsumeMetrics(Metrics& batch);
  virtual base::Error ConsumeLogs(Logs& batch);
};
using ConsumerPtr = std::shared_ptr<Consumer>;

// A built component: started once its pipelines are joined, stopped in reverse order.
class Component : public Consumer {
 public:
  virtual base::Error Start(const base::Context&) { return {}; }
  virtual void Shutdown() {}
};
using ComponentPtr = std::shared_ptr<Component>;

enum class Kind { Receiver, Processor, Exporter, Connector };

struct CreateSettings {
  std::string ID;      // type/name
  std::string Config;  // the component's own section, as YAML
  // Where a receiver, processor or connector sends what it makes, per signal (receivers and
  // connectors may feed several signals; processors feed their pipeline's).
  std::map<Signal, ConsumerPtr> Next;
  // The signal of the pipeline that asked (processors and exporters).
  Signal PipelineSignal = Signal::Traces;
  // The context of the collector's run: tasks of a component end with it.
  base::Context RunContext;
};

struct Factory {
  std::string Type;
  collector::Kind Kind;
  std::function<base::Result<ComponentPtr>(const CreateSettings&)> Create;
};

using Factories = std::vector<Factory>;

// A configuration source: the value a URI of its scheme names, as YAML.
class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual std::string Scheme() const = 0;
  virtual base::Result<std::string> Retrieve(const base::Context& ctx, const std::string& uri) = 0;
};
using ConfigProviderPtr = std::shared_ptr<ConfigProvider>;

// The standard providers: files, environment variables and inline YAML.
ConfigProviderPtr NewFileProvider();
ConfigProviderPtr NewEnvProvider();
ConfigProviderPtr NewYAMLProvider();

// Retrieves every URI through the provider of its scheme and merges them in order (maps key by
// key, other values replaced), with each "${scheme:rest}" replaced by what that URI names.
base::Result<std::string> ResolveConfig(const base::Context& ctx, const std::vector<std::string>& uris,
                                        const std::vector<ConfigProviderPtr>& providers);

// Forces the collector's own telemetry: warning-level logs, no internal metrics and nothing
// listening for them, whatever the configuration says.
base::Result<std::string> ForceOwnTelemetry(std::string_view config);

// ForceOwnTelemetry of ResolveConfig's result, in one pass over the merged configuration: the
// backend's collector starts with it.
base::Result<std::string> ResolveConfigWithOwnTelemetryForced(const base::Context& ctx, const std::vector<std::string>& uris,
                                                              const std::vector<ConfigProviderPtr>& providers);

// The platform's components (otlp receiver, batch and filter processors, debug (also as logging)
// and otlphttp exporters, count connector).
Factories PlatformFactories();

class Collector {
 public:
  // Builds every pipeline of the configuration; a reference to anything not configured, an
  // unknown type, or a component whose settings it rejects is an error.
  static base::Result<std::unique_ptr<Collector>> New(std::string_view config, const Factories& factories,
                                                      const base::Context& runCtx);
  ~Collector();
  base::Error Start(const base::Context& ctx);
  void Shutdown();
  // The ids of the components built, for tests and the debug log.
  std::vector<std::string> ComponentIDs() const;

 private:
  Collector() = default;
  static base::Result<std::unique_ptr<Collector>> build(std::string_view config, const Factories& factories,
                                                        const base::Context& runCtx);
  std::vector<std::pair<std::string, ComponentPtr>> built;  // in start order: exporters first
  bool started = false;
};

// Builds and starts the collector and returns: nothing waits on a thread of its own. stopped gets
// the result once: at once when building or starting fails, else after ctx has ended and every
// component has shut down, on a worker of the event loop's pool.
void Serve(const base::Context& ctx, std::string_view config, const Factories& factories,
           std::function<void(base::Error)> stopped);

// Serve, waiting for its result.
base::Error Run(const base::Context& ctx, std::string_view config, const Factories& factories);

}  // namespace norvak::otel::collector
