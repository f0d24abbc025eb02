/*
 * An in-memory OTLP collector for tests: it takes trace and metric exports, flattens them into
 * plain records and lets a test read them or wait for them. Exports arrive through a gRPC server
 * on a Unix socket, or as serialized bodies passed straight to Export; both ways end in the same
 * two service objects. These write to one shared state under its mutex and wake the waiting calls
 * after each accepted export. Records are only ever appended, so a metric exported twice is there
 * twice.
 */
#include "common/pkg/telemetry/otlptest/receiver.h"

#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "base/format.h"
#include "common/pkg/telemetry/otlp/metrics_service.grpc.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::telemetry::otlptest {

namespace common = opentelemetry::proto::common::v1;
namespace collector_trace = opentelemetry::proto::collector::trace::v1;
namespace collector_metrics = opentelemetry::proto::collector::metrics::v1;

// Held jointly by the receiver and both services, so it lives as long as the last of them. mu
// guards every field below it; cv is signalled when an export has been stored.
struct Receiver::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedSpan> spans;
  std::vector<ReceivedMetric> metrics;
  int requests = 0;
  bool fail = false;
};

// Two lowercase digits per byte. The loop variable is unsigned because a byte such as 0xab could
// otherwise turn negative and print as "ffffffab". Empty input gives empty text, which is how a
// span without a parent shows.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += base::Sprintf("%02x", static_cast<int>(c));
  return out;
}

namespace {

// Renders any value as text so that tests can compare plain strings. A list becomes its items
// between brackets, split by spaces: "a" and "b" give "[a b]". An unset value, or a kind not
// handled here, gives empty text.
std::string Text(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return v.string_value();
    case common::AnyValue::kBoolValue:
      return v.bool_value() ? "true" : "false";
    case common::AnyValue::kIntValue:
      return std::to_string(v.int_value());
    case common::AnyValue::kDoubleValue:
      return base::Sprint(v.double_value());
    case common::AnyValue::kArrayValue: {
      std::string out = "[";
      for (int i = 0; i < v.array_value().values_size(); ++i) {
        if (i) out += " ";
        out += Text(v.array_value().values(i));
      }
      return out + "]";
    }
    default:
      return "";
  }
}

template <typename Repeated>
std::map<std::string, std::string> Map(const Repeated& kvs) {
  std::map<std::string, std::string> out;
  // If a key occurs twice, the later value wins, so a duplicate in the export cannot be seen in
  // the result.
  for (const auto& kv : kvs) out[kv.key()] = Text(kv.value());
  return out;
}

class traceService final : public collector_trace::TraceService::Service {
 public:
  explicit traceService(std::shared_ptr<Receiver::State> s) : s_(std::move(s)) {}
  grpc::Status Export(grpc::ServerContext*, const collector_trace::ExportTraceServiceRequest* req,
                      collector_trace::ExportTraceServiceResponse*) override {
    // Held for the whole export, so a reader sees either none of its spans or all of them.
    std::lock_guard lock(s_->mu);
    // Counted before the failure check, so Requests() includes the exports that were refused. A
    // refused export stores nothing and wakes nobody.
    ++s_->requests;
    if (s_->fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "receiver told to fail");
    for (const auto& rs : req->resource_spans()) {
      auto resource = Map(rs.resource().attributes());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) {
          ReceivedSpan r;
          r.name = sp.name();
          r.trace_id = Hex(sp.trace_id());
          r.span_id = Hex(sp.span_id());
          r.parent_span_id = Hex(sp.parent_span_id());
          r.kind = sp.kind();
          r.attributes = Map(sp.attributes());
          for (const auto& e : sp.events()) r.events.emplace_back(e.name(), Map(e.attributes()));
          for (const auto& l : sp.links()) r.link_span_ids.push_back(Hex(l.span_id()));
          r.resource = resource;
          s_->spans.push_back(std::move(r));
        }
      }
    }
    s_->cv.notify_all();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Receiver::State> s_;
};

class metricsService final : public collector_metrics::MetricsService::Service {
 public:
  explicit metricsService(std::shared_ptr<Receiver::State> s) : s_(std::move(s)) {}
  grpc::Status Export(grpc::ServerContext*, const collector_metrics::ExportMetricsServiceRequest* req,
                      collector_metrics::ExportMetricsServiceResponse*) override {
    std::lock_guard lock(s_->mu);
    ++s_->requests;
    if (s_->fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "receiver told to fail");
    for (const auto& rm : req->resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          ReceivedMetric r;
          r.name = m.name();
          r.unit = m.unit();
          auto number = [&](const auto& dps) {
            for (const auto& dp : dps) {
              ReceivedPoint p;
              p.attributes = Map(dp.attributes());
              // Integers are widened to double so that tests have one field to compare; they stay
              // exact up to 2^53.
              p.value = dp.value_case() == dp.kAsDouble ? dp.as_double() : static_cast<double>(dp.as_int());
              r.points.push_back(std::move(p));
            }
          };
          if (m.has_sum()) {
            r.kind = "sum";
            number(m.sum().data_points());
          } else if (m.has_gauge()) {
            r.kind = "gauge";
            number(m.gauge().data_points());
          } else if (m.has_histogram()) {
            r.kind = "histogram";
            for (const auto& dp : m.histogram().data_points()) {
              ReceivedPoint p;
              p.attributes = Map(dp.attributes());
              // For a histogram, value is the number of recordings and sum is their total:
              // recordings of 3 and 5 give value 2 and sum 8. The buckets are not kept.
              p.value = static_cast<double>(dp.count());
              p.sum = dp.sum();
              r.points.push_back(std::move(p));
            }
          }
          s_->metrics.push_back(std::move(r));
        }
      }
    }
    s_->cv.notify_all();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Receiver::State> s_;
};

}  // namespace

// Clears the path first, because a Unix socket cannot be bound where a file already exists.
Receiver::Receiver(std::string socket_path) : socket_path_(std::move(socket_path)), state_(std::make_shared<State>()) {
  ::unlink(socket_path_.c_str());
  auto traces = std::make_shared<traceService>(state_);
  auto metrics = std::make_shared<metricsService>(state_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path_, grpc::InsecureServerCredentials());
  builder.RegisterService(traces.get());
  builder.RegisterService(metrics.get());
  server_ = builder.BuildAndStart();
  // RegisterService does not take ownership, so the services are kept here for as long as the
  // server may call them. Export finds them by position: traces first, metrics second.
  services_ = {traces, metrics};
}

// Without a server or socket: exports come in only through Export. The order of the two services
// must match the other constructor.
Receiver::Receiver() : state_(std::make_shared<State>()) {
  services_ = {std::make_shared<traceService>(state_), std::make_shared<metricsService>(state_)};
}

// Takes a serialized request under its OTLP/HTTP path and answers with an HTTP status: 404 for
// another path, 400 for a body that does not parse, 503 when the service refuses and 200
// otherwise. Requests answered with 404 or 400 never reach a service, so Requests() does not count
// them.
int Receiver::Export(std::string_view path, const std::string& body) {
  grpc::Status st;
  if (path == "/v1/traces") {
    collector_trace::ExportTraceServiceRequest req;
    if (!req.ParseFromString(body)) return 400;
    collector_trace::ExportTraceServiceResponse resp;
    // Neither service reads its server context, so null will do here.
    st = std::static_pointer_cast<traceService>(services_[0])->Export(nullptr, &req, &resp);
  } else if (path == "/v1/metrics") {
    collector_metrics::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return 400;
    collector_metrics::ExportMetricsServiceResponse resp;
    st = std::static_pointer_cast<metricsService>(services_[1])->Export(nullptr, &req, &resp);
  } else {
    return 404;
  }
  return st.ok() ? 200 : 503;
}

Receiver::~Receiver() {
  // Running calls get one second to finish before they are cancelled. The server is then destroyed
  // while the services it calls still exist.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_.reset();
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

// In the form NewOTLPExporter recognizes as a socket path. It leads nowhere for a receiver that
// was made without a socket.
std::string Receiver::Endpoint() const { return "unix://" + socket_path_; }

// Returns a copy, so the caller can go through it while further exports arrive.
std::vector<ReceivedSpan> Receiver::Spans() const {
  std::lock_guard lock(state_->mu);
  return state_->spans;
}

std::vector<ReceivedMetric> Receiver::Metrics() const {
  std::lock_guard lock(state_->mu);
  return state_->metrics;
}

int Receiver::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Applies from the next export on; what has been stored already stays.
void Receiver::FailExports(bool fail) {
  std::lock_guard lock(state_->mu);
  state_->fail = fail;
}

// Returns the earliest match, or nothing once the limit has passed. Spans that have already
// arrived are checked before any waiting. pred runs with the mutex held, so it must not call this
// receiver's methods: they would lock the same mutex again and hang.
std::optional<ReceivedSpan> Receiver::WaitSpan(const std::function<bool(const ReceivedSpan&)>& pred,
                                               base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  std::optional<ReceivedSpan> found;
  state_->cv.wait_for(lock, limit, [&] {
    for (const auto& s : state_->spans) {
      if (pred(s)) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ReceivedSpan> Receiver::WaitSpanNamed(const std::string& name, base::Duration limit) const {
  return WaitSpan([&](const ReceivedSpan& s) { return s.name == name; }, limit);
}

std::optional<ReceivedMetric> Receiver::WaitMetric(const std::string& name,
                                                   const std::function<bool(const ReceivedMetric&)>& pred,
                                                   base::Duration limit) const {
  std::unique_lock lock(state_->mu);
  std::optional<ReceivedMetric> found;
  state_->cv.wait_for(lock, limit, [&] {
    // Searched from the newest back, because cumulative metrics repeat with growing totals: after
    // exports of 1 and then 3, a predicate that accepts both gets 3. As in WaitSpan, pred runs
    // under the lock.
    for (auto it = state_->metrics.rbegin(); it != state_->metrics.rend(); ++it) {
      if (it->name == name && pred(*it)) {
        found = *it;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace norvak::telemetry::otlptest
