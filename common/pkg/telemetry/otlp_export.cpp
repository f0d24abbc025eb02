// The OTLP/gRPC exporter: our records into the protocol's messages, sent over a Unix socket.
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/telemetry/otlp/metrics_service.grpc.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"
#include "common/pkg/telemetry/provider.h"
#include "platform/pipe.h"

namespace norvak::telemetry::internal {

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace collector_trace = opentelemetry::proto::collector::trace::v1;
namespace collector_metrics = opentelemetry::proto::collector::metrics::v1;

// Every text leaves the process redacted: attributes carry paths, URLs and messages.
void SetValue(common::AnyValue* out, const AttributeValue& v) {
  // The branch is chosen at compile time from the type the variant holds. An empty value
  // (std::monostate) sets nothing, so the key is exported with its value unset; whatever type is
  // left after the named ones is handled as a list.
  std::visit(
      [out](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, bool>) {
          out->set_bool_value(x);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<V, double>) {
          out->set_double_value(x);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out->set_string_value(obfuscate::ObfuscateString(x));
        } else if constexpr (std::is_same_v<V, std::monostate>) {
        } else {
          // Fetched before the loop so that an empty list still goes out as an empty array and not
          // as an unset value.
          auto* arr = out->mutable_array_value();
          for (const auto& e : x) {
            using E = std::decay_t<decltype(e)>;
            auto* item = arr->add_values();
            if constexpr (std::is_same_v<E, std::string>) {
              item->set_string_value(obfuscate::ObfuscateString(e));
            } else if constexpr (std::is_same_v<E, double>) {
              item->set_double_value(e);
            } else if constexpr (std::is_same_v<E, int64_t>) {
              item->set_int_value(e);
            } else {
              // Any element type not named above is taken as a boolean. The cast also accepts a
              // proxy object, such as std::vector<bool> may hand out in place of a bool.
              item->set_bool_value(static_cast<bool>(e));
            }
          }
        }
      },
      v);
}

template <typename Repeated>
void SetAttributes(Repeated* out, const Attributes& attrs) {
  for (const auto& a : attrs) {
    // Skipped before Add(), so an invalid attribute leaves no blank entry in the message.
    if (!a.Valid()) continue;
    auto* kv = out->Add();
    kv->set_key(a.key);
    SetValue(kv->mutable_value(), a.value);
  }
}

// The ids travel as raw bytes, not as hex text. The length is passed explicitly because an id may
// contain zero bytes, which would otherwise end the string early.
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

void SetScope(common::InstrumentationScope* scope) { scope->set_name(std::string(kInstrumentationName)); }

// Fills one point of a sum or a gauge. The times come from the record, so all of its points cover
// the same span of time. The value is one of two alternatives in the protocol, and is_double picks
// the one that is set.
void SetPoint(metrics::NumberDataPoint* dp, const MetricRecord& r, const MetricPoint& p) {
  SetAttributes(dp->mutable_attributes(), p.attributes);
  dp->set_start_time_unix_nano(r.start);
  dp->set_time_unix_nano(r.time);
  if (p.is_double) {
    dp->set_as_double(p.double_value);
  } else {
    dp->set_as_int(p.int_value);
  }
}

// Turns a failed RPC into an error text with the numeric gRPC status code: a passed deadline shows
// as "code = 4".
base::Error StatusError(const grpc::Status& status) {
  return base::Error::New(base::Sprintf("rpc error: code = %d desc = %s", static_cast<int>(status.error_code()),
                                        status.error_message()));
}

}  // namespace

// Writes all the spans under one resource and one scope. It appends to rs, so rs must start out
// empty: filling the same message twice would repeat the resource attributes and add a second
// scope group.
void SpansToProto(const Attributes& resource, const std::vector<SpanRecord>& spans,
                  opentelemetry::proto::trace::v1::ResourceSpans* rs) {
  SetAttributes(rs->mutable_resource()->mutable_attributes(), resource);
  rs->set_schema_url(std::string(kSchemaURL));
  auto* ss = rs->add_scope_spans();
  SetScope(ss->mutable_scope());
  for (const auto& s : spans) {
    auto* out = ss->add_spans();
    out->set_trace_id(Bytes(s.context.trace_id.data(), 16));
    out->set_span_id(Bytes(s.context.span_id.data(), 8));
    // Left out for a root span, because the protocol takes an empty parent id to mean that there
    // is no parent.
    if (s.has_parent) out->set_parent_span_id(Bytes(s.parent.data(), 8));
    out->set_name(obfuscate::ObfuscateString(s.name));
    // The cast carries the number over unchanged, so the values of the record's kind must be
    // numbered as in the protocol. The same holds for the status code below.
    out->set_kind(static_cast<trace::Span::SpanKind>(s.kind));
    out->set_start_time_unix_nano(s.start);
    out->set_end_time_unix_nano(s.end);
    out->set_flags(s.context.flags);
    SetAttributes(out->mutable_attributes(), s.attributes);
    for (const auto& e : s.events) {
      auto* ev = out->add_events();
      ev->set_time_unix_nano(e.time);
      ev->set_name(e.name);
      SetAttributes(ev->mutable_attributes(), e.attributes);
    }
    for (const auto& l : s.links) {
      auto* link = out->add_links();
      link->set_trace_id(Bytes(l.context.trace_id.data(), 16));
      link->set_span_id(Bytes(l.context.span_id.data(), 8));
      link->set_flags(l.context.flags);
      SetAttributes(link->mutable_attributes(), l.attributes);
    }
    // The protocol's default is already "unset", so the status message is created only when there
    // is something to say. A message stored with an unset status is not exported.
    if (s.status != StatusCode::Unset) {
      out->mutable_status()->set_code(static_cast<trace::Status::StatusCode>(s.status));
      out->mutable_status()->set_message(obfuscate::ObfuscateString(s.status_message));
    }
  }
}

namespace {

// Each export builds its whole request, gives the call a deadline and blocks until the collector
// answers or the deadline passes. Nothing is retried here: a failure is returned to the caller.
// Spans and metrics share one channel, which connected() opens on first use.
class otlpExporter : public Exporter {
 public:
  explicit otlpExporter(std::string target) : target_(std::move(target)) {}

  base::Error ExportSpans(const base::Context& ctx, const Attributes& resource,
                          const std::vector<SpanRecord>& spans) override {
    collector_trace::ExportTraceServiceRequest req;
    SpansToProto(resource, spans, req.add_resource_spans());
    // One per call: gRPC does not allow a client context to be used again for another RPC.
    grpc::ClientContext call;
    SetDeadline(call, ctx);
    collector_trace::ExportTraceServiceResponse resp;
    grpc::Status status = connected().traces->Export(&call, req, &resp);
    return status.ok() ? base::Error() : StatusError(status);
  }

  base::Error ExportMetrics(const base::Context& ctx, const Attributes& resource,
                            const std::vector<MetricRecord>& records) override {
    collector_metrics::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    SetAttributes(rm->mutable_resource()->mutable_attributes(), resource);
    rm->set_schema_url(std::string(kSchemaURL));
    auto* sm = rm->add_scope_metrics();
    SetScope(sm->mutable_scope());
    for (const auto& r : records) {
      auto* m = sm->add_metrics();
      m->set_name(r.name);
      m->set_unit(r.unit);
      switch (r.kind) {
        case MetricRecord::Kind::Sum: {
          auto* sum = m->mutable_sum();
          // Cumulative means that a point holds the total since r.start, not the change since the
          // last export. A receiver should take the newest point and not add successive ones up.
          sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
          // Declared for every sum, so a record of this kind must hold a total that never goes
          // down, or a receiver may take the drop for a restart.
          sum->set_is_monotonic(true);
          for (const auto& p : r.points) SetPoint(sum->add_data_points(), r, p);
          break;
        }
        case MetricRecord::Kind::Gauge:
          for (const auto& p : r.points) SetPoint(m->mutable_gauge()->add_data_points(), r, p);
          break;
        case MetricRecord::Kind::Histogram: {
          auto* h = m->mutable_histogram();
          h->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
          for (const auto& p : r.points) {
            auto* dp = h->add_data_points();
            SetAttributes(dp->mutable_attributes(), p.attributes);
            dp->set_start_time_unix_nano(r.start);
            dp->set_time_unix_nano(r.time);
            dp->set_count(p.count);
            dp->set_sum(p.sum);
            dp->set_min(p.min);
            dp->set_max(p.max);
            // The bounds belong to the record but are repeated in each point, as the protocol
            // requires. There must be one more count than there are bounds: bounds of 5 and 10
            // need three counts, for values up to 5, above 5 up to 10, and above 10.
            for (auto c : p.bucket_counts) dp->add_bucket_counts(c);
            for (auto b : r.bounds) dp->add_explicit_bounds(b);
          }
          break;
        }
      }
    }
    grpc::ClientContext call;
    SetDeadline(call, ctx);
    collector_metrics::ExportMetricsServiceResponse resp;
    grpc::Status status = connected().metrics->Export(&call, req, &resp);
    return status.ok() ? base::Error() : StatusError(status);
  }

 private:
  static void SetDeadline(grpc::ClientContext& call, const base::Context& ctx) {
    auto deadline = ctx.Deadline();
    // The context's deadline is carried over by its distance from the epoch, so it has to be
    // measured on the system clock's epoch. Without a deadline the call gets 10 seconds, since a
    // gRPC call has no limit by default and a collector that never answers would block the export
    // for good.
    call.set_deadline(deadline ? std::chrono::system_clock::time_point(
                                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                         deadline->time_since_epoch()))
                               : std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  struct stubs {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<collector_trace::TraceService::Stub> traces;
    std::unique_ptr<collector_metrics::MetricsService::Stub> metrics;
  };

  // A channel starts the RPC library's threads (a score of them): made at the first export,
  // so a process that never exports never runs them.
  stubs& connected() {
    // The first exports of spans and of metrics may come from different threads: one of them makes
    // the channel while the other waits, and both then see the finished stubs. Reach stubs_ only
    // through this method, as it is empty before.
    std::call_once(connect_, [this] {
      // No TLS: NewOTLPExporter, which creates this class, passes only "unix:" targets.
      stubs_.channel = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
      stubs_.traces = collector_trace::TraceService::NewStub(stubs_.channel);
      stubs_.metrics = collector_metrics::MetricsService::NewStub(stubs_.channel);
    });
    return stubs_;
  }

  const std::string target_;
  std::once_flag connect_;
  stubs stubs_;
};

// A failed export explains itself once through the error handler.
class failedExporter : public Exporter {
 public:
  explicit failedExporter(base::Error err) : err_(std::move(err)) {}
  base::Error ExportSpans(const base::Context&, const Attributes&, const std::vector<SpanRecord>&) override {
    return err_;
  }
  base::Error ExportMetrics(const base::Context&, const Attributes&, const std::vector<MetricRecord>&) override {
    return err_;
  }

 private:
  base::Error err_;
};

}  // namespace

std::unique_ptr<Exporter> NewOTLPExporter(const std::string& endpoint) {
  constexpr std::string_view kUnix = "unix://";
  if (endpoint.starts_with(kUnix)) return std::make_unique<otlpExporter>("unix:" + endpoint.substr(kUnix.size()));
  auto socket = platform::PipeSocketPath(endpoint);
  // The result is never null: a name that cannot be mapped yields an exporter whose exports all
  // return this error, so setting up telemetry still succeeds.
  if (!socket.ok()) return std::make_unique<failedExporter>(base::Wrap(socket.error(), "dialing OTLP endpoint"));
  return std::make_unique<otlpExporter>("unix:" + *socket);
}

}  // namespace norvak::telemetry::internal
