/*
 * Builds the stages of an OTLP telemetry pipeline from YAML settings: one receiver, several
 * processors, exporters and a connector that turns spans into metrics. A factory function checks
 * the settings text, refuses unknown keys and unsupported signals, and returns either a ready
 * component or an error naming the setting. At run time a batch moves by nested calls: a stage
 * edits it in place or leaves it alone, then calls Consume on its next stage, until an exporter
 * ends the chain. Errors return along the same calls, and the receiver turns them into a gRPC
 * status for the sender. No stage here queues or retries, so a slow exporter holds up its caller.
 * The gRPC server and client channel are created on first use under a mutex, and PlatformFactories
 * ties the names used in settings to the factories.
 */
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <yaml-cpp/yaml.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/loop.h"

#include "base/format.h"
#include "base/regex.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/otel/collector/collector.h"
#include "common/pkg/otel/collector/ottl.h"
#include "common/pkg/telemetry/otlp/metrics_service.grpc.pb.h"
#include "common/pkg/telemetry/otlp/trace_service.grpc.pb.h"

namespace norvak::otel::collector {
namespace {

namespace pb = opentelemetry::proto;

// The logger is a function-local static, so it is built on first use and its initialization is
// thread-safe, whichever component logs first.
const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("otelcol");
  return l;
}

// The section as a map whose keys are all among `known`.
base::Result<YAML::Node> section(const std::string& yaml, std::initializer_list<std::string_view> known) {
  YAML::Node n;
  try {
    n = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  // Empty or null text counts as an empty map, so callers can look up keys and fall back to
  // defaults without checking whether the section was given at all.
  if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) return base::Error::New("the settings must be a map");
  // One unknown key fails the whole section, so a misspelled setting is reported instead of
  // silently leaving its default in force. A key a factory wants to read must therefore also be in
  // its `known` list.
  for (const auto& kv : n) {
    const std::string key = kv.first.as<std::string>();
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return base::Error::New(base::Sprintf("'' has invalid keys: %s", key));
    }
  }
  return n;
}

// Turns a nested node back into YAML text so that section() can check its keys as it does the top
// level. A missing or null node gives empty text, which section() reads as an empty map; that is
// how optional subsections such as `tls` or `traces` may be left out.
std::string text(const YAML::Node& n) {
  YAML::Emitter out;
  out << n;
  return n && !n.IsNull() ? std::string(out.c_str()) : std::string();
}

// --- otlp receiver: gRPC on a Unix socket

class otlpReceiver final : public Component {
 public:
  // A signal with no consumer leaves that service's `next` null. acceptAll registers only services
  // whose `next` is set, so Export can't be reached with a null consumer.
  otlpReceiver(std::string endpoint, std::map<Signal, ConsumerPtr> next) : endpoint(std::move(endpoint)) {
    traces.next = next.count(Signal::Traces) ? next[Signal::Traces] : nullptr;
    metrics.next = next.count(Signal::Metrics) ? next[Signal::Metrics] : nullptr;
  }
  // gRPC holds plain pointers to the two service members, so the server has to be stopped before
  // they are destroyed. Shutdown may already have run by then; a second call finds no socket and
  // no server and does nothing.
  ~otlpReceiver() override { Shutdown(); }

  // The socket is ours and watched on the event loop; gRPC, with its threads, starts only once a
  // program has connected, so an idle backend holds no thread for it.
  base::Error Start(const base::Context&) override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a closing NUL, which comes from the zeroed `addr`. With Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused; without the check the memcpy
    // would write past the field.
    if (endpoint.size() >= sizeof(addr.sun_path)) return base::Error::New("listen unix " + endpoint + ": path too long");
    std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size());
    // Non-blocking matters for acceptAll, which accepts until nothing is waiting; on a blocking
    // socket its last accept would stall the event loop. Close-on-exec keeps the socket out of
    // child processes.
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd, 64) != 0) {
      // The message is built before close(), which could overwrite errno. Resetting listenFd
      // afterwards keeps a later Shutdown from closing a descriptor number that may by then belong
      // to something else.
      base::Error err = base::Error::New(base::Sprintf("listen unix %s: %s", endpoint, std::strerror(errno)));
      if (listenFd >= 0) ::close(listenFd);
      listenFd = -1;
      return err;
    }
    watch = base::EventLoop::Process().WatchFd("otlp receiver accept", listenFd, base::kLoopReadable,
                                               [this](uint32_t) { acceptAll(); });
    return {};
  }
  // The order matters: the watch goes first, so the loop no longer refers to the descriptor when
  // it is closed and its number can be reused. Then the server, if one was ever started, is
  // stopped.
  void Shutdown() override {
    (void)watch.Reset();
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    std::unique_ptr<grpc::Server> s;
    {
      // Only the pointer is moved out under the lock. Stopping the server can take as long as its
      // deadline, and acceptAll needs the same mutex on the event loop.
      std::lock_guard g(mu);
      s = std::move(server);
    }
    // Calls in progress get up to five seconds to finish; gRPC cancels those still running after
    // that.
    if (s) s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

 private:
  // Runs on the event loop when the socket is readable. It takes every waiting connection in one
  // pass, starts the server if there is none yet, and hands each descriptor to it.
  void acceptAll() {
    while (true) {
      // gRPC reads its channels without blocking.
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // The normal way out is that no connection is left to accept, but any other accept error
      // ends the pass as well.
      if (fd < 0) return;
      std::lock_guard g(mu);
      if (!server) {
        // The builder gets no listening port: the server's connections come only from the
        // descriptors passed to it below. Both services are members of this object, so they
        // outlive the server as long as Shutdown runs first.
        grpc::ServerBuilder b;
        if (traces.next) b.RegisterService(&traces);
        if (metrics.next) b.RegisterService(&metrics);
        server = b.BuildAndStart();
      }
      // A failed start costs only this connection. `server` stays null, so the next connection
      // tries to build it again.
      if (!server) {
        ::close(fd);
        log().Warnf("the OTLP receiver on %s did not start", endpoint);
        continue;
      }
      // gRPC owns the descriptor from here on, so it must not be closed in this class. The channel
      // has no TLS; it runs over the local Unix socket.
      grpc::AddInsecureChannelFromFd(server.get(), fd);
    }
  }

  // Every pipeline error becomes UNAVAILABLE, which OTLP clients treat as retryable, so a sender
  // may offer the same batch again after an exporter or a statement has failed.
  static grpc::Status status(const base::Error& err) {
    if (!err) return grpc::Status::OK;
    return {grpc::StatusCode::UNAVAILABLE, err.Message()};
  }
  struct traceService final : pb::collector::trace::v1::TraceService::Service {
    ConsumerPtr next;
    grpc::Status Export(grpc::ServerContext*, const pb::collector::trace::v1::ExportTraceServiceRequest* req,
                        pb::collector::trace::v1::ExportTraceServiceResponse*) override {
      // The request is const but consumers take a mutable batch, since filters and transforms edit
      // in place, so each call works on its own copy. The reply waits for the whole chain: its
      // status is the pipeline's result.
      Traces batch = *req;
      return status(next->ConsumeTraces(batch));
    }
  } traces;
  struct metricsService final : pb::collector::metrics::v1::MetricsService::Service {
    ConsumerPtr next;
    grpc::Status Export(grpc::ServerContext*, const pb::collector::metrics::v1::ExportMetricsServiceRequest* req,
                        pb::collector::metrics::v1::ExportMetricsServiceResponse*) override {
      Metrics batch = *req;
      return status(next->ConsumeMetrics(batch));
    }
  } metrics;
  const std::string endpoint;
  int listenFd = -1;
  base::LoopRegistration watch;
  // Guards `server`, which the event loop creates and Shutdown takes away.
  std::mutex mu;
  std::unique_ptr<grpc::Server> server;
};

// Settings are checked level by level, protocols, then grpc, and errors are wrapped with the path
// so the message shows where the bad key is.
base::Result<ComponentPtr> newOTLPReceiver(const CreateSettings& cs) {
  auto n = section(cs.Config, {"protocols"});
  if (!n.ok()) return n.error();
  auto protocols = section(text((*n)["protocols"]), {"grpc"});
  if (!protocols.ok()) return protocols.error().Wrap("protocols");
  auto grpcSettings = section(text((*protocols)["grpc"]), {"transport", "endpoint"});
  if (!grpcSettings.ok()) return grpcSettings.error().Wrap("protocols::grpc");
  // The default is "tcp", which is refused below, so the settings must say `transport: unix`
  // explicitly.
  const std::string transport = (*grpcSettings)["transport"].as<std::string>("tcp");
  const std::string endpoint = (*grpcSettings)["endpoint"].as<std::string>("");
  // The collector's sockets are this machine's own: nothing listens on the network.
  if (transport != "unix") return base::Error::New(base::Sprintf("protocols::grpc: transport %q is not supported", transport));
  if (endpoint.empty()) return base::Error::New("protocols::grpc: an endpoint is required");
  if (cs.Next.count(Signal::Logs)) return base::Error::New("logs are not received");
  return ComponentPtr(std::make_shared<otlpReceiver>(endpoint, cs.Next));
}

// --- batch processor: hands each batch on as it came

class passOn final : public Component {
 public:
  explicit passOn(ConsumerPtr next) : next(std::move(next)) {}
  base::Error ConsumeTraces(Traces& b) override { return next->ConsumeTraces(b); }
  base::Error ConsumeMetrics(Metrics& b) override { return next->ConsumeMetrics(b); }
  base::Error ConsumeLogs(Logs& b) override { return next->ConsumeLogs(b); }

 private:
  ConsumerPtr next;
};

// The batching settings are checked by name only and their values are not read, because passOn
// holds nothing back: one incoming batch is one outgoing batch.
base::Result<ComponentPtr> newBatch(const CreateSettings& cs) {
  auto n = section(cs.Config, {"timeout", "send_batch_size", "send_batch_max_size"});
  if (!n.ok()) return n.error();
  return ComponentPtr(std::make_shared<passOn>(cs.Next.at(cs.PipelineSignal)));
}

// --- filter processor: drops what any of its conditions holds for

class filterProcessor final : public Component {
 public:
  // The two condition lists serve different signals: `spans` is used only by ConsumeTraces and
  // `metrics` only by ConsumeMetrics. An empty list drops no item.
  filterProcessor(std::vector<ottl::Condition> spans, std::vector<ottl::Condition> metrics, ConsumerPtr next)
      : spans(std::move(spans)), metrics(std::move(metrics)), next(std::move(next)) {}

  base::Error ConsumeTraces(Traces& b) override {
    auto* rss = b.mutable_resource_spans();
    // The index advances only when an element is kept, because a deletion moves the next one into
    // the same place. With spans A, B, C and B dropped at i = 1, C is then at index 1 and is
    // tested next; advancing there would skip it. All three nested loops work this way.
    for (int r = 0; r < rss->size();) {
      auto* rs = rss->Mutable(r);
      auto* sss = rs->mutable_scope_spans();
      for (int s = 0; s < sss->size();) {
        auto* ss = sss->Mutable(s);
        auto* list = ss->mutable_spans();
        for (int i = 0; i < list->size();) {
          const auto& span = list->Get(i);
          // The target is filled by position: resource, scope, span, metric, attributes. A span
          // leaves the metric null, and a metric below leaves span and attributes null, since a
          // condition on a whole metric has no datapoint to look at.
          if (any(spans, {&rs->resource(), &ss->scope(), &span, nullptr, &span.attributes()})) {
            list->DeleteSubrange(i, 1);
          } else {
            ++i;
          }
        }
        // Containers that end up empty are removed too, including any that arrived empty. For
        // example, if the only span of the only scope is dropped, the scope goes, then its
        // resource, and the next stage is not called.
        list->empty() ? sss->DeleteSubrange(s, 1) : void(++s);
      }
      sss->empty() ? rss->DeleteSubrange(r, 1) : void(++r);
    }
    // Nothing left: nothing to hand on.
    return rss->empty() ? base::Error() : next->ConsumeTraces(b);
  }

  base::Error ConsumeMetrics(Metrics& b) override {
    auto* rms = b.mutable_resource_metrics();
    for (int r = 0; r < rms->size();) {
      auto* rm = rms->Mutable(r);
      auto* sms = rm->mutable_scope_metrics();
      for (int s = 0; s < sms->size();) {
        auto* sm = sms->Mutable(s);
        auto* list = sm->mutable_metrics();
        for (int i = 0; i < list->size();) {
          if (any(metrics, {&rm->resource(), &sm->scope(), nullptr, &list->Get(i), nullptr})) {
            list->DeleteSubrange(i, 1);
          } else {
            ++i;
          }
        }
        list->empty() ? sms->DeleteSubrange(s, 1) : void(++s);
      }
      sms->empty() ? rms->DeleteSubrange(r, 1) : void(++r);
    }
    // A fully filtered batch counts as success: the sender gets no error and has no cause to send
    // it again.
    return rms->empty() ? base::Error() : next->ConsumeMetrics(b);
  }

 private:
  // Conditions are joined by OR and evaluation stops at the first that holds. With no conditions
  // the result is false, so everything is kept.
  static bool any(const std::vector<ottl::Condition>& conds, const ottl::Target& t) {
    for (const auto& c : conds) {
      if (c.Eval(t)) return true;
    }
    return false;
  }
  const std::vector<ottl::Condition> spans, metrics;
  ConsumerPtr next;
};

// A missing list gives no conditions, which is valid. The first condition that does not parse
// fails the whole list, so a filter is never built with part of its rules.
base::Result<std::vector<ottl::Condition>> conditions(const YAML::Node& list, ottl::Context ctx) {
  std::vector<ottl::Condition> out;
  if (!list) return out;
  if (!list.IsSequence()) return base::Error::New("conditions must be a list");
  for (const auto& c : list) {
    auto cond = ottl::ParseCondition(c.as<std::string>(""), ctx);
    if (!cond.ok()) return cond.error();
    out.push_back(*cond);
  }
  return out;
}

// Both signals' conditions are parsed whichever pipeline this instance serves, so a mistake under
// `metrics` also stops a traces pipeline from starting.
base::Result<ComponentPtr> newFilter(const CreateSettings& cs) {
  auto n = section(cs.Config, {"error_mode", "traces", "metrics"});
  if (!n.ok()) return n.error();
  const std::string mode = (*n)["error_mode"].as<std::string>("propagate");
  if (mode != "propagate" && mode != "ignore" && mode != "silent") {
    return base::Error::New(base::Sprintf("error_mode: unknown error mode %q", mode));
  }
  auto traces = section(text((*n)["traces"]), {"span"});
  if (!traces.ok()) return traces.error().Wrap("traces");
  auto metrics = section(text((*n)["metrics"]), {"metric"});
  if (!metrics.ok()) return metrics.error().Wrap("metrics");
  auto spans = conditions((*traces)["span"], ottl::Context::Span);
  if (!spans.ok()) return spans.error().Wrap("traces::span");
  auto ms = conditions((*metrics)["metric"], ottl::Context::Metric);
  if (!ms.ok()) return ms.error().Wrap("metrics::metric");
  if (cs.PipelineSignal == Signal::Logs) return base::Error::New("logs are not filtered");
  // The next stage is looked up by the pipeline's own signal, since a processor hands on what it
  // received; `Next` must hold an entry for it, or at() throws.
  return ComponentPtr(std::make_shared<filterProcessor>(*spans, *ms, cs.Next.at(cs.PipelineSignal)));
}

// --- transform processor: statements run on each datapoint or log record

class transformProcessor final : public Component {
 public:
  enum class errorMode { Propagate, Ignore, Silent };
  transformProcessor(std::vector<ottl::Statement> datapoints, std::vector<ottl::Statement> logs, errorMode mode,
                     std::string id, ConsumerPtr next)
      : datapoints(std::move(datapoints)), logs(std::move(logs)), mode(mode), id(std::move(id)), next(std::move(next)) {}

  base::Error ConsumeMetrics(Metrics& b) override {
    for (auto& rm : *b.mutable_resource_metrics()) {
      for (auto& sm : *rm.mutable_scope_metrics()) {
        for (auto& m : *sm.mutable_metrics()) {
          // The read-only part shared by all datapoints of this metric. Its attributes stay null
          // here and are filled in per datapoint below.
          ottl::Target read{&rm.resource(), &sm.scope(), nullptr, &m, nullptr};
          // Generic over the point type, because sums and gauges hold number datapoints and
          // histograms hold their own type; the lambda needs only their attributes.
          auto each = [&](auto* points) -> base::Error {
            for (auto& dp : *points) {
              ottl::MutableTarget t{read, dp.mutable_attributes(), nullptr};
              // The read and write sides point to the same attributes, so a statement sees what
              // earlier statements changed on this datapoint.
              t.read.attributes = &dp.attributes();
              if (auto err = run(datapoints, t)) return err;
            }
            return {};
          };
          // A metric's data is a protobuf oneof, so at most one of these branches runs and no
          // error is overwritten by a later one. Exponential histograms and summaries match none
          // of them and pass through unchanged.
          base::Error err;
          if (m.has_sum()) err = each(m.mutable_sum()->mutable_data_points());
          if (m.has_gauge()) err = each(m.mutable_gauge()->mutable_data_points());
          if (m.has_histogram()) err = each(m.mutable_histogram()->mutable_data_points());
          if (err) return err;
        }
      }
    }
    return next->ConsumeMetrics(b);
  }

  base::Error ConsumeLogs(Logs& b) override {
    for (auto& rl : *b.mutable_resource_logs()) {
      for (auto& sl : *rl.mutable_scope_logs()) {
        for (auto& rec : *sl.mutable_log_records()) {
          // Attributes are given twice, for reading and for writing, and the record itself is
          // passed for its other fields. mutable_body() creates an empty body on a record that had
          // none, so every record that gets here leaves with a body set.
          ottl::MutableTarget t{{&rl.resource(), &sl.scope(), nullptr, nullptr, &rec.attributes(), &rec},
                                rec.mutable_attributes(),
                                rec.mutable_body()};
          if (auto err = run(logs, t)) return err;
        }
      }
    }
    return next->ConsumeLogs(b);
  }

 private:
  // Runs the statements in order on one target. In Propagate mode the first failure stops
  // everything and the batch is not handed on, though earlier datapoints or records are already
  // changed. In the other two modes the failed statement is skipped and the following ones still
  // run; Ignore logs a warning and Silent says nothing.
  base::Error run(const std::vector<ottl::Statement>& statements, ottl::MutableTarget& t) const {
    for (const auto& st : statements) {
      base::Error err = st.Exec(t);
      if (!err) continue;
      if (mode == errorMode::Propagate) return err.Wrap("failed to execute statement");
      if (mode == errorMode::Ignore) log().Warnf("%s: failed to execute statement: %v", id, err);
    }
    return {};
  }
  const std::vector<ottl::Statement> datapoints, logs;
  const errorMode mode;
  const std::string id;
  ConsumerPtr next;
};

// Flattens all groups into one list in the order they are written, which is the order they run in.
// `where` is the setting's name for error messages, and `context` is the one context name accepted
// for it.
base::Result<std::vector<ottl::Statement>> statements(const YAML::Node& groups, std::string_view where,
                                                      std::string_view context, ottl::Context ctx) {
  std::vector<ottl::Statement> out;
  if (!groups) return out;
  if (!groups.IsSequence()) return base::Error::New(base::Sprintf("%s must be a list", where));
  for (const auto& g : groups) {
    auto group = section(text(g), {"context", "statements", "conditions"});
    if (!group.ok()) return group.error().Wrap(std::string(where));
    const std::string c = (*group)["context"].as<std::string>("");
    // A group without a context reads as empty text and is refused too; there is no default
    // context.
    if (c != context) {
      return base::Error::New(base::Sprintf("%s: context %q is not supported, only %q", where, c, context));
    }
    // The key is in the known list above only so that it gets this specific message instead of the
    // one for unknown keys.
    if ((*group)["conditions"]) return base::Error::New(base::Sprintf("%s: group conditions are not supported", where));
    const YAML::Node list = (*group)["statements"];
    if (!list || !list.IsSequence()) return base::Error::New(base::Sprintf("%s: statements must be a list", where));
    for (const auto& st : list) {
      if (!st.IsScalar()) return base::Error::New(base::Sprintf("%s: a statement must be a text", where));
      auto parsed = ottl::ParseStatement(st.as<std::string>(), ctx);
      if (!parsed.ok()) return parsed.error().Wrap(std::string(where));
      out.push_back(*parsed);
    }
  }
  return out;
}

base::Result<ComponentPtr> newTransform(const CreateSettings& cs) {
  auto n = section(cs.Config, {"error_mode", "metric_statements", "log_statements"});
  if (!n.ok()) return n.error();
  const std::string mode = (*n)["error_mode"].as<std::string>("propagate");
  transformProcessor::errorMode m = transformProcessor::errorMode::Propagate;
  if (mode == "ignore") {
    m = transformProcessor::errorMode::Ignore;
  } else if (mode == "silent") {
    m = transformProcessor::errorMode::Silent;
  } else if (mode != "propagate") {
    return base::Error::New(base::Sprintf("error_mode: unknown error mode %q", mode));
  }
  // As with the filter, both statement lists are parsed whatever the pipeline's signal, so an
  // error in either one stops the start.
  auto dps = statements((*n)["metric_statements"], "metric_statements", "datapoint", ottl::Context::DataPoint);
  if (!dps.ok()) return dps.error();
  auto logs = statements((*n)["log_statements"], "log_statements", "log", ottl::Context::Log);
  if (!logs.ok()) return logs.error();
  if (cs.PipelineSignal == Signal::Traces) return base::Error::New("traces are not transformed");
  return ComponentPtr(std::make_shared<transformProcessor>(*dps, *logs, m, cs.ID, cs.Next.at(cs.PipelineSignal)));
}

// --- metricstransform processor: metrics renamed, labels renamed, datapoints summed over labels

struct metricOperation {
  enum class Kind { UpdateLabel, AggregateLabels } kind;
  std::string label, newLabel;
  std::vector<std::string> labelSet;
};

struct metricTransform {
  std::string include;
  std::optional<base::Regexp> re;  // match_type regexp; else the name must be include
  bool insert = false;             // a new metric beside the one matched, else it is changed
  // Used literally, with no substitution from the regexp. It may be empty for an update, which
  // then keeps the name and only runs the operations; an insert requires it.
  std::string newName;
  std::vector<metricOperation> operations;
};

// Changes attribute keys only; values stay and no datapoints are merged. It reaches histograms as
// well, unlike aggregateLabels.
void updateLabel(pb::metrics::v1::Metric& m, const metricOperation& op) {
  auto rename = [&](auto* points) {
    for (auto& dp : *points) {
      for (auto& kv : *dp.mutable_attributes()) {
        if (kv.key() == op.label) kv.set_key(op.newLabel);
      }
    }
  };
  if (m.has_sum()) rename(m.mutable_sum()->mutable_data_points());
  if (m.has_gauge()) rename(m.mutable_gauge()->mutable_data_points());
  if (m.has_histogram()) rename(m.mutable_histogram()->mutable_data_points());
}

// Sums the number datapoints that agree on the labels of the set; every other label goes.
void aggregateLabels(google::protobuf::RepeatedPtrField<pb::metrics::v1::NumberDataPoint>* points,
                     const std::vector<std::string>& labelSet) {
  google::protobuf::RepeatedPtrField<pb::metrics::v1::NumberDataPoint> out;
  // Maps a group's key to the index of its datapoint in `out`, so results come in the order the
  // groups first appear. With labelSet {method}, points GET/200 = 3, GET/500 = 2 and POST/200 = 1
  // give GET = 5 and POST = 1. An empty set puts every point in one group.
  std::map<std::string, int> groups;
  for (const auto& dp : *points) {
    pb::metrics::v1::NumberDataPoint kept;
    std::string key;
    // Walking the label set rather than the attributes gives the same key whatever order a
    // datapoint lists its attributes in.
    for (const auto& label : labelSet) {
      for (const auto& kv : dp.attributes()) {
        if (kv.key() != label) continue;
        *kept.add_attributes() = kv;
        // The label name goes into the key along with the serialized value. A point lacking the
        // label adds nothing here, so it falls in a different group from one whose label has an
        // empty value.
        key += label + '\0' + kv.value().SerializeAsString() + '\0';
        break;
      }
    }
    // out.size() is the index the new datapoint is about to get, which is right only because a
    // fresh group is appended before the next point is read.
    auto [it, fresh] = groups.emplace(key, out.size());
    if (fresh) {
      // The first point of a group seeds the result with its times and value. Only those and the
      // kept labels are carried over from the input points.
      kept.set_start_time_unix_nano(dp.start_time_unix_nano());
      kept.set_time_unix_nano(dp.time_unix_nano());
      if (dp.has_as_double()) kept.set_as_double(dp.as_double());
      if (dp.has_as_int()) kept.set_as_int(dp.as_int());
      *out.Add() = std::move(kept);
      continue;
    }
    auto& agg = *out.Mutable(it->second);
    // The merged point spans its whole group, from the earliest start to the latest time. Starts
    // 10 and 20 with times 30 and 40 give 10 to 40.
    if (dp.start_time_unix_nano() < agg.start_time_unix_nano()) agg.set_start_time_unix_nano(dp.start_time_unix_nano());
    if (dp.time_unix_nano() > agg.time_unix_nano()) agg.set_time_unix_nano(dp.time_unix_nano());
    // Integers stay integers as long as both sides are. One double turns the group into a double
    // for good: 2 and 0.5 give 2.5, and a following integer 1 gives 3.5.
    if (agg.has_as_int() && dp.has_as_int()) {
      agg.set_as_int(agg.as_int() + dp.as_int());
    } else {
      const double sum = (agg.has_as_int() ? double(agg.as_int()) : agg.as_double()) +
                         (dp.has_as_int() ? double(dp.as_int()) : dp.as_double());
      // The value is a oneof, so setting the double clears the integer; that is why the sum is
      // computed before this call.
      agg.set_as_double(sum);
    }
  }
  points->Swap(&out);
}

// Operations run in the order written and each sees the result of the one before. After renaming
// `code` to `status`, an aggregation must list `status` to keep that label.
void applyOperations(pb::metrics::v1::Metric& m, const std::vector<metricOperation>& ops) {
  for (const auto& op : ops) {
    if (op.kind == metricOperation::Kind::UpdateLabel) {
      updateLabel(m, op);
    } else if (m.has_sum()) {
      aggregateLabels(m.mutable_sum()->mutable_data_points(), op.labelSet);
    } else if (m.has_gauge()) {
      aggregateLabels(m.mutable_gauge()->mutable_data_points(), op.labelSet);
    }
  }
}

class metricsTransformProcessor final : public Component {
 public:
  metricsTransformProcessor(std::vector<metricTransform> transforms, ConsumerPtr next)
      : transforms(std::move(transforms)), next(std::move(next)) {}

  base::Error ConsumeMetrics(Metrics& b) override {
    for (auto& rm : *b.mutable_resource_metrics()) {
      for (auto& sm : *rm.mutable_scope_metrics()) {
        auto* metrics = sm.mutable_metrics();
        // Transforms are the outer loop, so each one runs over all metrics of the scope before the
        // next begins and sees the names and copies its predecessors left.
        for (const auto& tr : transforms) {
          // Fixed before the loop, so a transform never visits the copies it appends itself. With
          // 3 metrics of which 2 match an insert, the list grows to 5; this transform stops after
          // index 2 and the next one sees all 5. Otherwise an insert whose new name matches its
          // own pattern would never end.
          const int count = metrics->size();
          for (int i = 0; i < count; ++i) {
            const std::string& name = metrics->Get(i).name();
            if (tr.re ? !tr.re->MatchString(name) : name != tr.include) continue;
            if (tr.insert) {
              // The operations run on the copy alone, so the matched metric keeps its name, labels
              // and datapoints.
              pb::metrics::v1::Metric copy = metrics->Get(i);
              copy.set_name(tr.newName);
              applyOperations(copy, tr.operations);
              *metrics->Add() = std::move(copy);
            } else {
              auto& m = *metrics->Mutable(i);
              if (!tr.newName.empty()) m.set_name(tr.newName);
              applyOperations(m, tr.operations);
            }
          }
        }
      }
    }
    return next->ConsumeMetrics(b);
  }

 private:
  const std::vector<metricTransform> transforms;
  ConsumerPtr next;
};

// Reads an optional list of texts. A missing one gives an empty list, which for `label_set` means
// that all datapoints of a metric are summed into one.
base::Result<std::vector<std::string>> textList(const YAML::Node& n, const std::string& where) {
  std::vector<std::string> out;
  if (!n) return out;
  if (!n.IsSequence()) return base::Error::New(where + " must be a list");
  for (const auto& v : n) {
    if (!v.IsScalar()) return base::Error::New(where + " must be a list of texts");
    out.push_back(v.as<std::string>());
  }
  return out;
}

// Checks each transform and its operations in full before building the processor, so the run-time
// code can rely on a non-empty include, a compiled regexp where one is asked for, and a new name
// for each insert.
base::Result<ComponentPtr> newMetricsTransform(const CreateSettings& cs) {
  auto n = section(cs.Config, {"transforms"});
  if (!n.ok()) return n.error();
  if (cs.PipelineSignal != Signal::Metrics) return base::Error::New("only metrics are transformed");
  const YAML::Node list = (*n)["transforms"];
  if (list && !list.IsSequence()) return base::Error::New("transforms must be a list");
  std::vector<metricTransform> transforms;
  for (const auto& t : list) {
    auto tr = section(text(t), {"include", "match_type", "action", "new_name", "operations"});
    if (!tr.ok()) return tr.error().Wrap("transforms");
    metricTransform mt;
    mt.include = (*tr)["include"].as<std::string>("");
    if (mt.include.empty()) return base::Error::New("transforms: missing required field \"include\"");
    const std::string match = (*tr)["match_type"].as<std::string>("strict");
    if (match == "regexp") {
      auto re = base::Regexp::Compile(mt.include);
      if (!re.ok()) return re.error().Wrap("transforms: include");
      // Having a value in `re` is what selects regexp matching later; for a strict match it stays
      // empty and the name must equal `include`.
      mt.re.emplace(std::move(*re));
    } else if (match != "strict") {
      return base::Error::New(base::Sprintf("transforms: %q is not a valid match_type", match));
    }
    const std::string action = (*tr)["action"].as<std::string>("");
    if (action != "update" && action != "insert") {
      return base::Error::New(base::Sprintf("transforms: action %q is not supported, only update and insert", action));
    }
    mt.insert = action == "insert";
    mt.newName = (*tr)["new_name"].as<std::string>("");
    if (mt.insert && mt.newName.empty()) return base::Error::New("transforms: new_name is required for insert");
    const YAML::Node ops = (*tr)["operations"];
    if (ops && !ops.IsSequence()) return base::Error::New("transforms: operations must be a list");
    for (const auto& o : ops) {
      auto op = section(text(o), {"action", "label", "new_label", "label_set", "aggregation_type"});
      if (!op.ok()) return op.error().Wrap("transforms::operations");
      const std::string kind = (*op)["action"].as<std::string>("");
      metricOperation mo{};
      if (kind == "update_label") {
        mo.kind = metricOperation::Kind::UpdateLabel;
        mo.label = (*op)["label"].as<std::string>("");
        mo.newLabel = (*op)["new_label"].as<std::string>("");
        if (mo.label.empty() || mo.newLabel.empty()) {
          return base::Error::New("transforms::operations: update_label needs label and new_label");
        }
      } else if (kind == "aggregate_labels") {
        mo.kind = metricOperation::Kind::AggregateLabels;
        auto labels = textList((*op)["label_set"], "transforms::operations: label_set");
        if (!labels.ok()) return labels.error();
        mo.labelSet = *labels;
        const std::string agg = (*op)["aggregation_type"].as<std::string>("");
        // The type must be given explicitly, since a missing one reads as empty text and is
        // refused. It isn't stored, because aggregateLabels can only sum.
        if (agg != "sum") {
          return base::Error::New(base::Sprintf("transforms::operations: aggregation_type %q is not supported, only sum", agg));
        }
      } else {
        return base::Error::New(base::Sprintf("transforms::operations: action %q is not supported", kind));
      }
      mt.operations.push_back(std::move(mo));
    }
    transforms.push_back(std::move(mt));
  }
  return ComponentPtr(std::make_shared<metricsTransformProcessor>(std::move(transforms), cs.Next.at(Signal::Metrics)));
}

// --- debug exporter

class debugExporter final : public Component {
 public:
  base::Error ConsumeTraces(Traces& b) override {
    log().Debugf("TracesExporter: %d resource spans", b.resource_spans_size());
    return {};
  }
  base::Error ConsumeMetrics(Metrics& b) override {
    log().Debugf("MetricsExporter: %d resource metrics", b.resource_metrics_size());
    return {};
  }
  base::Error ConsumeLogs(Logs& b) override {
    log().Debugf("LogsExporter: %d resource logs", b.resource_logs_size());
    return {};
  }
};

// The settings are checked by name but their values are not read, so verbosity makes no difference
// to what is logged. Two entries in the factory table share this function.
base::Result<ComponentPtr> newDebug(const CreateSettings& cs) {
  auto n = section(cs.Config, {"verbosity", "sampling_initial", "sampling_thereafter"});
  if (!n.ok()) return n.error();
  return ComponentPtr(std::make_shared<debugExporter>());
}

// --- otlphttp exporter

class otlpHTTPExporter final : public Component {
 public:
  otlpHTTPExporter(std::string endpoint, base::Context ctx) : endpoint(std::move(endpoint)), ctx(std::move(ctx)) {
    // Limits how long one export can hold up the pipeline, since Consume calls wait for the
    // response.
    client.Timeout = std::chrono::seconds(30);
  }
  // Batches are posted as serialized protobuf, each signal to its own path under the endpoint.
  // There is no method for logs here, and newOTLPHTTP refuses a logs pipeline.
  base::Error ConsumeTraces(Traces& b) override { return post("/v1/traces", b.SerializeAsString()); }
  base::Error ConsumeMetrics(Metrics& b) override { return post("/v1/metrics", b.SerializeAsString()); }

 private:
  // Sends one body and waits for the answer. Trailing slashes of the endpoint are dropped first,
  // so an endpoint ending in ":4318/" still gives ":4318/v1/traces" without a double slash.
  base::Error post(std::string_view path, std::string body) {
    std::string url = endpoint;
    while (url.ends_with("/")) url.pop_back();
    auto req = httpclient::NewRequestWithContext(ctx, "POST", url + std::string(path), httpclient::StringBody(std::move(body)));
    if (!req.ok()) return req.error();
    (*req)->Header.Set("Content-Type", "application/x-protobuf");
    auto resp = client.Do(*req);
    if (!resp.ok()) return resp.error();
    // At most 64 KiB is read, so a very long response can't hold the exporter or fill memory.
    auto drained = httpclient::ReadAtMost(*(*resp)->Body, 64 << 10);
    drained.IgnoreError();  // read only so that the connection can be reused: the status tells
    // Integer division keeps just the class of the status: 200 and 204 both give 2 and pass, while
    // 301 gives 3 and 503 gives 5, and both are errors.
    if ((*resp)->StatusCode / 100 != 2) {
      return base::Error::New(base::Sprintf("error exporting items, request to %s responded with HTTP Status Code %d",
                                            url + std::string(path), (*resp)->StatusCode));
    }
    return {};
  }
  const std::string endpoint;
  const base::Context ctx;
  httpclient::Client client;
};

base::Result<ComponentPtr> newOTLPHTTP(const CreateSettings& cs) {
  auto n = section(cs.Config, {"endpoint"});
  if (!n.ok()) return n.error();
  const std::string endpoint = (*n)["endpoint"].as<std::string>("");
  if (endpoint.empty()) return base::Error::New("at least one endpoint must be specified");
  if (cs.PipelineSignal == Signal::Logs) return base::Error::New("logs are not exported");
  // The exporter keeps the run context for its requests because the Consume methods are given none
  // of their own.
  return ComponentPtr(std::make_shared<otlpHTTPExporter>(endpoint, cs.RunContext));
}

// --- otlp exporter: OTLP over gRPC

class otlpGRPCExporter final : public Component {
 public:
  otlpGRPCExporter(std::string target, bool insecure, base::Duration timeout)
      : target(std::move(target)), insecure(insecure), timeout(timeout) {}
  base::Error ConsumeTraces(Traces& b) override {
    pb::collector::trace::v1::ExportTraceServiceResponse resp;
    // The stub is a temporary that lives until the call has returned. Making one per batch costs
    // little, as all stubs share the single channel.
    return call([&](grpc::ClientContext* c) { return traces()->Export(c, b, &resp); });
  }
  base::Error ConsumeMetrics(Metrics& b) override {
    pb::collector::metrics::v1::ExportMetricsServiceResponse resp;
    return call([&](grpc::ClientContext* c) { return metrics()->Export(c, b, &resp); });
  }

 private:
  // The channel, with gRPC's threads, comes with the first batch.
  std::shared_ptr<grpc::Channel> channel() {
    // Batches may arrive on several threads; the lock makes sure just one channel is created.
    // Callers get a shared pointer and use it after the lock is released, so exports don't wait
    // for one another.
    std::lock_guard g(mu);
    if (!ch) {
      ch = grpc::CreateChannel(target, insecure ? grpc::InsecureChannelCredentials()
                                                : grpc::SslCredentials(grpc::SslCredentialsOptions()));
    }
    return ch;
  }
  std::unique_ptr<pb::collector::trace::v1::TraceService::Stub> traces() {
    return pb::collector::trace::v1::TraceService::NewStub(channel());
  }
  std::unique_ptr<pb::collector::metrics::v1::MetricsService::Stub> metrics() {
    return pb::collector::metrics::v1::MetricsService::NewStub(channel());
  }
  // Runs one RPC with a fresh context, since gRPC doesn't allow a ClientContext to be reused, and
  // turns a failed status into an error with the target and code. The response message is not
  // examined.
  base::Error call(const std::function<grpc::Status(grpc::ClientContext*)>& rpc) {
    grpc::ClientContext c;
    // The deadline is absolute and covers the whole call, including the time to connect, which for
    // the first batch starts here too.
    c.set_deadline(std::chrono::system_clock::now() + timeout);
    grpc::Status st = rpc(&c);
    if (st.ok()) return {};
    return base::Error::New(base::Sprintf("exporting to %s: rpc error: code = %d desc = %s", target,
                                          static_cast<int>(st.error_code()), st.error_message()));
  }
  const std::string target;
  const bool insecure;
  const base::Duration timeout;
  std::mutex mu;
  std::shared_ptr<grpc::Channel> ch;
};

base::Result<ComponentPtr> newOTLPGRPC(const CreateSettings& cs) {
  auto n = section(cs.Config, {"endpoint", "tls", "timeout"});
  if (!n.ok()) return n.error();
  auto tls = section(text((*n)["tls"]), {"insecure"});
  if (!tls.ok()) return tls.error().Wrap("tls");
  const std::string endpoint = (*n)["endpoint"].as<std::string>("");
  if (endpoint.empty()) return base::Error::New("requires a non-empty \"endpoint\"");
  // Without tls::insecure the peer must prove itself: batches carry what users did.
  bool insecure = false;
  // A value that isn't a boolean is an error rather than a silent fallback, so a typo can't leave
  // the choice of encryption unclear.
  if ((*tls)["insecure"] && !YAML::convert<bool>::decode((*tls)["insecure"], insecure)) {
    return base::Error::New("tls::insecure: expected true or false");
  }
  base::Duration timeout = std::chrono::seconds(5);
  if ((*n)["timeout"]) {
    auto d = base::ParseDuration((*n)["timeout"].as<std::string>(""));
    if (!d.ok()) return d.error().Wrap("timeout");
    // A zero or negative timeout would put the deadline at or before the start, and every export
    // would fail.
    if (*d <= base::Duration::zero()) return base::Error::New("timeout must be positive");
    timeout = *d;
  }
  // gRPC's own target grammar: "unix:" paths, else host and port.
  std::string target = endpoint;
  if (target.starts_with("unix://")) target = "unix:" + target.substr(7);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    insecure = insecure || target.starts_with("http://");
    target = target.substr(target.find("//") + 2);
  }
  if (cs.PipelineSignal == Signal::Logs) return base::Error::New("logs are not exported");
  return ComponentPtr(std::make_shared<otlpGRPCExporter>(target, insecure, timeout));
}

// --- count connector: spans matching conditions counted into sums

class countConnector final : public Component {
 public:
  struct metricDef {
    std::string name, description;
    std::vector<ottl::Condition> conditions;  // any; none counts every span
  };
  countConnector(std::vector<metricDef> defs, ConsumerPtr next) : defs(std::move(defs)), next(std::move(next)) {}

  base::Error ConsumeTraces(Traces& b) override {
    Metrics out;
    // The raw tick count is stored as time_unix_nano, which relies on system_clock ticking in
    // nanoseconds, as it does in libstdc++. One reading serves all datapoints of the batch.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    for (const auto& rs : b.resource_spans()) {
      // One counter per definition, at the same index as in `defs`, and a new set for each
      // resource, so counts from different resources aren't mixed.
      std::vector<int64_t> counts(defs.size());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) {
          ottl::Target t{&rs.resource(), &ss.scope(), &span, nullptr, &span.attributes()};
          for (size_t i = 0; i < defs.size(); ++i) {
            // Definitions are independent, so one span can raise several counters. With ten spans,
            // three of them matching, a definition without conditions gives 10 and one with the
            // matching condition gives 3.
            bool hit = defs[i].conditions.empty();
            for (const auto& c : defs[i].conditions) hit = hit || c.Eval(t);
            if (hit) ++counts[i];
          }
        }
      }
      pb::metrics::v1::ScopeMetrics* scope = nullptr;
      for (size_t i = 0; i < defs.size(); ++i) {
        // A count of zero sends no datapoint. The resource entry is created at the first non-zero
        // count, so a resource without hits leaves no empty entry in the output.
        if (!counts[i]) continue;
        if (!scope) {
          auto* rm = out.add_resource_metrics();
          *rm->mutable_resource() = rs.resource();
          scope = rm->add_scope_metrics();
          scope->mutable_scope()->set_name("otelcol/countconnector");
        }
        auto* m = scope->add_metrics();
        m->set_name(defs[i].name);
        m->set_description(defs[i].description);
        m->mutable_sum()->set_is_monotonic(true);
        // Delta, because each count covers this batch alone and no total is kept between calls.
        m->mutable_sum()->set_aggregation_temporality(pb::metrics::v1::AGGREGATION_TEMPORALITY_DELTA);
        auto* dp = m->mutable_sum()->add_data_points();
        dp->set_as_int(counts[i]);
        dp->set_time_unix_nano(now);
      }
    }
    // With no hits the metrics pipeline isn't called and the batch succeeds. Otherwise its error
    // is returned to the traces side.
    if (out.resource_metrics_size() == 0) return {};
    return next->ConsumeMetrics(out);
  }

 private:
  const std::vector<metricDef> defs;
  ConsumerPtr next;
};

base::Result<ComponentPtr> newCount(const CreateSettings& cs) {
  auto n = section(cs.Config, {"spans"});
  if (!n.ok()) return n.error();
  // The connector has a single `next` and calls only ConsumeMetrics on it, so exactly one
  // consumer, for metrics, is accepted.
  if (!cs.Next.count(Signal::Metrics) || cs.Next.size() != 1) return base::Error::New("count feeds metrics pipelines only");
  if (cs.PipelineSignal != Signal::Traces) return base::Error::New("only spans are counted");
  std::vector<countConnector::metricDef> defs;
  for (const auto& kv : (*n)["spans"]) {
    countConnector::metricDef d;
    d.name = kv.first.as<std::string>();
    // The key is the metric's name and the value may be left empty: a null definition becomes an
    // empty map, with no description and no conditions, and so counts every span.
    auto def = section(text(kv.second), {"description", "conditions"});
    if (!def.ok()) return def.error().Wrap("spans::" + d.name);
    d.description = (*def)["description"].as<std::string>("");
    for (const auto& c : (*def)["conditions"]) {
      auto cond = ottl::ParseCondition(c.as<std::string>(), ottl::Context::Span);
      if (!cond.ok()) return cond.error().Wrap("spans::" + d.name);
      d.conditions.push_back(*cond);
    }
    defs.push_back(std::move(d));
  }
  if (defs.empty()) return base::Error::New("no spans are counted");
  return ComponentPtr(std::make_shared<countConnector>(std::move(defs), cs.Next.at(Signal::Metrics)));
}

}  // namespace

// A name is unique only within its kind: "otlp" is both a receiver and an exporter, with different
// factories and settings, so an entry is identified by name and kind together. A component has to
// be listed here to be reachable by name, as the factories are local to this namespace.
Factories PlatformFactories() {
  return {
      {"otlp", Kind::Receiver, newOTLPReceiver},
      {"batch", Kind::Processor, newBatch},
      {"filter", Kind::Processor, newFilter},
      {"transform", Kind::Processor, newTransform},
      {"metricstransform", Kind::Processor, newMetricsTransform},
      {"debug", Kind::Exporter, newDebug},
      // The older name of the debug exporter.
      {"logging", Kind::Exporter, newDebug},
      {"otlp", Kind::Exporter, newOTLPGRPC},
      {"otlphttp", Kind::Exporter, newOTLPHTTP},
      {"count", Kind::Connector, newCount},
  };
}

}  // namespace norvak::otel::collector
