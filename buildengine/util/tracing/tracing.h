// How the build engine client takes part in tracing: its gRPC calls and HTTP requests are
// traced and carry the trace context to the peer, and the spans of this process can be handed
// to the engine nodes it talks to, over the nodes' own connections.
//
//   channel interceptors: ClientStatsHandler({provider}) on the engine connection,
//                         ServerStatsHandler({provider}) on a session's server;
//   node exports:         client::New(..., {WithTracerDelegate(&DefaultExporter())}).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include "base/context.h"
#include "base/error.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/telemetry/otel.h"
#include "common/pkg/telemetry/provider.h"

namespace norvak::buildengine::util::tracing {

// One ended span and the resource of the process that recorded it.
struct ReadOnlySpan {
  std::shared_ptr<const telemetry::Attributes> resource;
  telemetry::internal::SpanRecord span;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Error ExportSpans(const base::Context& ctx, const std::vector<ReadOnlySpan>& spans) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

// Receives the span exporter an engine client makes over its connection.
class TracerDelegate {
 public:
  virtual ~TracerDelegate() = default;
  virtual base::Error SetSpanExporter(const base::Context& ctx, std::shared_ptr<SpanExporter> exporter) = 0;
};

// What a traced connection records into. An empty provider records nothing, but the trace
// context of the caller's span still goes out with each call.
struct StatsOptions {
  telemetry::TracerProvider provider;
};

// True for the calls left untraced: the trace exports themselves (tracing them would make more
// spans to export) and health probes.
bool defaultStatsFilter(std::string_view fullMethod);

using ClientInterceptorFactory = grpc::experimental::ClientInterceptorFactoryInterface;
using ServerInterceptorFactory = grpc::experimental::ServerInterceptorFactoryInterface;
using StatsFilter = std::function<bool(std::string_view fullMethod)>;

// A client span per call ("<service>/<method>", kind client) under the caller's span, its
// trace context in the call's metadata, ended with the call's status.
std::unique_ptr<ClientInterceptorFactory> ClientStatsHandler(StatsOptions opts);
// A server span per call under the trace context the caller sent.
std::unique_ptr<ServerInterceptorFactory> ServerStatsHandler(StatsOptions opts);
// The filter over any handler: a call it says true for never reaches `inner`.
std::unique_ptr<ClientInterceptorFactory> NewClientStatsFilter(std::unique_ptr<ClientInterceptorFactory> inner,
                                                               StatsFilter filter);
std::unique_ptr<ServerInterceptorFactory> NewServerStatsFilter(std::unique_ptr<ServerInterceptorFactory> inner,
                                                               StatsFilter filter);

// Each request in a client span of the installed provider, its trace context in the request's
// headers (the caller's request is left as it is).
std::shared_ptr<httpclient::RoundTripper> NewTransport(std::shared_ptr<httpclient::RoundTripper> base);
// NewTransport over the HTTP library's default transport.
std::shared_ptr<httpclient::RoundTripper> DefaultTransport();

// Hands what it is given to every exporter attached so far, and keeps the first spans it sees
// (a little over kBufferLimit) for exporters attached later, so that a node whose client is
// made after a build started still receives the build's first spans.
class Exporter final : public SpanExporter, public TracerDelegate {
 public:
  base::Error SetSpanExporter(const base::Context& ctx, std::shared_ptr<SpanExporter> exporter) override;
  base::Error ExportSpans(const base::Context& ctx, const std::vector<ReadOnlySpan>& spans) override;
  // Shuts every attached exporter down; they stay attached.
  base::Error Shutdown(const base::Context& ctx) override;

  static constexpr size_t kBufferLimit = 256;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SpanExporter>> exporters_;
  std::vector<ReadOnlySpan> buffer_;
};

// The process's delegated exporter: every engine client of the build drivers hands it an
// exporter to its node.
Exporter& DefaultExporter();

}  // namespace norvak::buildengine::util::tracing
