// The providers behind the tracing and metric operations (inside the package only).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/periodic.h"
#include "common/pkg/telemetry/attribute.h"
#include "common/pkg/telemetry/otel.h"
#include "common/pkg/telemetry/trace.h"

namespace opentelemetry::proto::trace::v1 {
class ResourceSpans;
}

namespace norvak::telemetry::internal {

// One ended span as it is exported.
struct SpanRecord {
  SpanContext context;
  SpanID parent{};
  bool has_parent = false;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  int64_t start = 0;
  int64_t end = 0;
  Attributes attributes;
  struct Event {
    int64_t time = 0;
    std::string name;
    Attributes attributes;
  };
  std::vector<Event> events;
  std::vector<Link> links;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
};

// One collected metric as it is exported.
struct MetricPoint {
  Attributes attributes;
  int64_t int_value = 0;
  double double_value = 0;
  bool is_double = false;
  // Histograms only.
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<uint64_t> bucket_counts;
};
struct MetricRecord {
  std::string name;
  std::string unit;
  enum class Kind { Sum, Gauge, Histogram } kind = Kind::Sum;
  int64_t start = 0;
  int64_t time = 0;
  std::vector<double> bounds;  // histograms
  std::vector<MetricPoint> points;
};

// Where records go: the OTLP exporter in production.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual base::Error ExportSpans(const base::Context& ctx, const Attributes& resource,
                                  const std::vector<SpanRecord>& spans) = 0;
  virtual base::Error ExportMetrics(const base::Context& ctx, const Attributes& resource,
                                    const std::vector<MetricRecord>& metrics) = 0;
};
std::unique_ptr<Exporter> NewOTLPExporter(const std::string& endpoint);
// The spans in their OTLP form under their resource, every text redacted.
void SpansToProto(const Attributes& resource, const std::vector<SpanRecord>& spans,
                  opentelemetry::proto::trace::v1::ResourceSpans* out);

// Hands a failed export to the process's error handler: one warning per outage, nothing for a
// cancellation or a collector that is not listening.
void HandleExportError(const base::Error& err, bool ok);

class Sampler {
 public:
  virtual ~Sampler() = default;
  // True to record and sample the span about to start.
  virtual bool ShouldSample(const SpanContext* parent, const TraceID& trace_id, const Attributes& attributes) = 0;
};
std::shared_ptr<Sampler> AlwaysOn();
std::shared_ptr<Sampler> AlwaysOff();
std::shared_ptr<Sampler> TraceIDRatio(double fraction);
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);
// "nd.sample" on the span's start attributes decides; otherwise `next`.
std::shared_ptr<Sampler> ManualOverride(std::shared_ptr<Sampler> always, std::shared_ptr<Sampler> next);
// The sampler the standard environment variables choose.
std::shared_ptr<Sampler> SamplerFromEnvironment();

// Batches ended spans and exports them on the event loop's pool; the queue is bounded and a
// full queue drops the span, so that ending a span never waits for the exporter.
class TracerProvider {
 public:
  TracerProvider(std::shared_ptr<Exporter> exporter, std::shared_ptr<Sampler> sampler, Attributes resource);
  ~TracerProvider();

  Sampler& sampler() { return *sampler_; }
  void OnEnd(SpanRecord record);
  base::Error ForceFlush(const base::Context& ctx);
  base::Error Shutdown(const base::Context& ctx);

  static constexpr size_t kMaxQueue = 2048;
  static constexpr size_t kMaxBatch = 512;

 private:
  // Exports the batches that are due (the schedule's when `scheduled`).
  void Export(bool scheduled);
  // One batch off the queue, with mu_ held around it but not through the export.
  void ExportBatch(std::unique_lock<std::mutex>& lock);
  base::Error ExportUpTo(const base::Context& ctx, uint64_t target);

  std::shared_ptr<Exporter> exporter_;
  std::shared_ptr<Sampler> sampler_;
  Attributes resource_;
  std::mutex mu_;
  std::condition_variable flushed_;
  std::deque<SpanRecord> queue_;
  uint64_t enqueued_ = 0;  // spans ever queued (dropped ones excluded)
  uint64_t exported_ = 0;  // spans ever taken off the queue and handed to the exporter
  uint64_t flush_target_ = 0;
  bool stopping_ = false;
  bool exporting_ = false;
  bool due_ = false;  // the schedule's batch, for the export under way
  base::Channel<bool> kick_{1};  // a full batch or a flush waits
  base::Periodic schedule_;
  base::ChannelWatch kicked_;
};

class Instrument;

// Instruments by name, collected and exported every interval on the event loop's pool.
class MeterProvider {
 public:
  MeterProvider(std::shared_ptr<Exporter> exporter, Attributes resource, base::Duration interval,
                base::Duration timeout, std::string user_id);
  ~MeterProvider();

  std::shared_ptr<Instrument> Get(std::string_view name, std::string_view unit, MetricRecord::Kind kind,
                                  bool is_double);
  std::vector<MetricRecord> Collect();
  base::Error CollectAndExport(const base::Context& ctx);
  base::Error Shutdown(const base::Context& ctx);

  // Set before the provider is installed.
  void SetInstrumentPrefix(std::string prefix) { prefix_ = std::move(prefix); }

  // The metadata sets waiting for the next collection.
  void AddMetadata(Attributes attributes);
  static constexpr size_t kMaxMetadataSets = 256;

 private:
  std::shared_ptr<Exporter> exporter_;
  Attributes resource_;
  base::Duration interval_;
  base::Duration timeout_;
  std::string user_id_;
  std::string prefix_{kInstrumentationName};
  int64_t start_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Instrument>, std::less<>> instruments_;
  std::mutex metadata_mu_;
  std::vector<Attributes> metadata_;
  std::mutex runtime_mu_;
  int64_t runtime_read_ = 0;
  std::pair<int64_t, int64_t> runtime_{-1, -1};
  std::mutex export_mu_;
  base::Periodic reader_;
};

// The installed providers (null while telemetry is off).
std::shared_ptr<TracerProvider> CurrentTracerProvider();
std::shared_ptr<MeterProvider> CurrentMeterProvider();
void InstallProviders(std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter);
extern std::atomic<bool> g_tracing_on;
extern std::atomic<bool> g_metrics_on;

// Redacts every text of a list of attributes (before they leave the process).
Attributes Redacted(const Attributes& attributes);

// A fresh random identifier (never all zero).
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace norvak::telemetry::internal
