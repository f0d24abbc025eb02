// gRPC calls in spans. gRPC C++ has no stats handlers, so the handler and its filter are
// interceptor factories: a filtered call gets no interceptor at all, which leaves it exactly as
// an untraced connection would make it.
#include <optional>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/tracing/tracing.h"

namespace norvak::buildengine::util::tracing {

namespace {

using Point = grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

// The length test comes first: for a shorter s the subtraction would wrap around and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "/pkg.Service/Method" → the span's name and its attributes.
struct methodName {
  std::string name;
  std::string service;
  std::string method;
};
// Drops one leading slash and splits at the last slash that remains:
// "/grpc.health.v1.Health/Check" gives the service "grpc.health.v1.Health", the method "Check" and
// both joined by the slash as the name. Without an inner slash, as in "" or "/Check", only name is
// filled.
methodName splitMethod(std::string_view full) {
  if (!full.empty() && full.front() == '/') full.remove_prefix(1);
  methodName m{std::string(full), {}, {}};
  if (auto slash = full.rfind('/'); slash != std::string_view::npos) {
    m.service = std::string(full.substr(0, slash));
    m.method = std::string(full.substr(slash + 1));
  }
  return m;
}

telemetry::SpanOptions spanOptions(telemetry::SpanKind kind, const methodName& m) {
  telemetry::SpanOptions o;
  o.kind = kind;
  o.attributes = {{"rpc.system", std::string("grpc")}, {"rpc.service", m.service}, {"rpc.method", m.method}};
  return o;
}

// Records the code for every status, OK (0) included, but marks the span as failed only for the
// others. End comes last so that the code and the error message are on the span by then.
void endWithStatus(telemetry::Span& span, const grpc::Status& status) {
  span.SetAttributes({{"rpc.grpc.status_code", static_cast<int64_t>(status.error_code())}});
  if (!status.ok()) span.SetStatus(telemetry::StatusCode::Error, status.error_message());
  span.End();
}

// Serves a single call. gRPC calls Intercept for each batch of the call's operations, and span_
// carries the span from the batch that sends the metadata to the one that receives the status.
class clientTracer final : public grpc::experimental::Interceptor {
 public:
  clientTracer(telemetry::TracerProvider provider, grpc::experimental::ClientRpcInfo* info)
      : provider_(std::move(provider)), info_(info) {}
  // Also runs after a call whose status did arrive, so End must tolerate a second call, and a call
  // on a span that was never started.
  ~clientTracer() override { span_.End(); }  // a call that never saw its status

  void Intercept(InterceptorBatchMethods* m) override {
    // One batch can report several hook points, so the two tests are independent. The span has to
    // start at this one: it is the last moment at which its context can still be added to the
    // outgoing metadata.
    if (m->QueryInterceptionHookPoint(Point::PRE_SEND_INITIAL_METADATA)) {
      const auto name = splitMethod(info_->method());
      auto parent = grpccall::CallerContext(info_->client_context());
      auto [ctx, span] = provider_.Start(parent, name.name, spanOptions(telemetry::SpanKind::Client, name));
      // Kept in the member because the status may come in a later Intercept, when this local is
      // gone.
      span_ = span;
      auto* md = m->GetSendInitialMetadata();
      telemetry::Inject(ctx, [md](std::string_view k, std::string v) { md->emplace(std::string(k), std::move(v)); });
    }
    if (m->QueryInterceptionHookPoint(Point::POST_RECV_STATUS)) endWithStatus(span_, *m->GetRecvStatus());
    // Must be reached once for every batch, whichever hook points it reported: gRPC holds the
    // batch back until then.
    m->Proceed();
  }

 private:
  telemetry::TracerProvider provider_;
  // Belongs to gRPC and is not deleted here.
  grpc::experimental::ClientRpcInfo* info_;
  telemetry::Span span_;
};

class clientTracerFactory final : public ClientInterceptorFactory {
 public:
  explicit clientTracerFactory(telemetry::TracerProvider provider) : provider_(std::move(provider)) {}
  // gRPC asks for one interceptor per call and takes ownership of the raw pointer.
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    return new clientTracer(provider_, info);
  }

 private:
  telemetry::TracerProvider provider_;
};

// The counterpart on the receiving side: the parent comes out of the metadata the peer sent, and
// the span ends with the status the handler produced.
class serverTracer final : public grpc::experimental::Interceptor {
 public:
  serverTracer(telemetry::TracerProvider provider, grpc::experimental::ServerRpcInfo* info)
      : provider_(std::move(provider)), info_(info) {}
  // Covers a call that is dropped before a status is sent; after a normal one it is a repeated
  // End.
  ~serverTracer() override { span_.End(); }

  void Intercept(InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(Point::POST_RECV_INITIAL_METADATA)) {
      const auto* md = m->GetRecvInitialMetadata();
      // Starts from the background context, so only the received metadata can supply a parent. A
      // missing key reads as an empty string.
      auto parent = telemetry::Extract(base::Context::Background(), [md](std::string_view key) {
        // The reference is built from pointer and length because a string_view need not end in a
        // null character.
        auto it = md->find(grpc::string_ref(key.data(), key.size()));
        return it == md->end() ? std::string() : std::string(it->second.data(), it->second.size());
      });
      const auto name = splitMethod(info_->method());
      // Only the span is taken from the pair: the context served the client side for injection,
      // and nothing is injected here.
      span_ = provider_.Start(parent, name.name, spanOptions(telemetry::SpanKind::Server, name)).second;
    }
    // The hook fires before the status goes out, so the time spent sending it is not part of the
    // span.
    if (m->QueryInterceptionHookPoint(Point::PRE_SEND_STATUS)) endWithStatus(span_, m->GetSendStatus());
    m->Proceed();
  }

 private:
  telemetry::TracerProvider provider_;
  grpc::experimental::ServerRpcInfo* info_;
  telemetry::Span span_;
};

class serverTracerFactory final : public ServerInterceptorFactory {
 public:
  explicit serverTracerFactory(telemetry::TracerProvider provider) : provider_(std::move(provider)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new serverTracer(provider_, info);
  }

 private:
  telemetry::TracerProvider provider_;
};

class clientFilter final : public ClientInterceptorFactory {
 public:
  clientFilter(std::unique_ptr<ClientInterceptorFactory> inner, StatsFilter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // A null method name becomes "", since building a string_view from a null pointer is
    // undefined. The filter is asked before inner_, so a filtered call does not even allocate a
    // tracer.
    if (filter_(info->method() ? info->method() : "")) return nullptr;
    return inner_->CreateClientInterceptor(info);
  }

 private:
  std::unique_ptr<ClientInterceptorFactory> inner_;
  StatsFilter filter_;
};

class serverFilter final : public ServerInterceptorFactory {
 public:
  serverFilter(std::unique_ptr<ServerInterceptorFactory> inner, StatsFilter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // The same null guard and order as on the client side.
    if (filter_(info->method() ? info->method() : "")) return nullptr;
    return inner_->CreateServerInterceptor(info);
  }

 private:
  std::unique_ptr<ServerInterceptorFactory> inner_;
  StatsFilter filter_;
};

}  // namespace

// Compares only the end of the name, so the health check of any package matches, with or without
// the leading slash, while Health/Watch stays traced.
bool defaultStatsFilter(std::string_view fullMethod) {
  return endsWith(fullMethod, "opentelemetry.proto.collector.trace.v1.TraceService/Export") ||
         endsWith(fullMethod, "Health/Check");
}

// Takes over inner. The filter has to hold a function, is asked once per call and may be asked
// from several threads at once.
std::unique_ptr<ClientInterceptorFactory> NewClientStatsFilter(std::unique_ptr<ClientInterceptorFactory> inner,
                                                               StatsFilter filter) {
  return std::make_unique<clientFilter>(std::move(inner), std::move(filter));
}

std::unique_ptr<ServerInterceptorFactory> NewServerStatsFilter(std::unique_ptr<ServerInterceptorFactory> inner,
                                                               StatsFilter filter) {
  return std::make_unique<serverFilter>(std::move(inner), std::move(filter));
}

std::unique_ptr<ClientInterceptorFactory> ClientStatsHandler(StatsOptions opts) {
  return NewClientStatsFilter(std::make_unique<clientTracerFactory>(std::move(opts.provider)), defaultStatsFilter);
}

std::unique_ptr<ServerInterceptorFactory> ServerStatsHandler(StatsOptions opts) {
  return NewServerStatsFilter(std::make_unique<serverTracerFactory>(std::move(opts.provider)), defaultStatsFilter);
}

}  // namespace norvak::buildengine::util::tracing
