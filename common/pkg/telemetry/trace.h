// Spans: named steps of work with attributes and errors, carried in a Context so that child
// steps and outgoing calls continue the same trace.
//
//   auto [ctx2, span] = telemetry::NamedSpan(ctx, "app.Reset");
//   ... work under ctx2 ...
//   span.End();
//
// While tracing is off (before InitializeOTel, or with no endpoint) NamedSpan costs one
// branch: it returns the caller's context and an empty span whose operations do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "common/pkg/telemetry/attribute.h"

namespace norvak::telemetry {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// What identifies a span across processes (the W3C trace context).
struct SpanContext {
  TraceID trace_id{};
  SpanID span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;

  bool IsValid() const;
  bool IsSampled() const { return (flags & 1) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

enum class SpanKind : int { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode : int { Unset = 0, Ok = 1, Error = 2 };

struct Link {
  SpanContext context;
  Attributes attributes;
};

// Start options of a span.
struct SpanOptions {
  SpanKind kind = SpanKind::Internal;
  bool new_root = false;
  std::optional<base::Time> start;
  Attributes attributes;
  std::vector<Link> links;
};

class TracerProvider;
class Span;

namespace internal {
struct SpanData;
class TracerProvider;
// A span of the given provider (the global StartSpan's work once it has found one).
std::pair<base::Context, Span> StartSpanOn(const std::shared_ptr<TracerProvider>& provider, const base::Context& ctx,
                                           std::string name, SpanOptions options);
}  // namespace internal

// A handle on a span; copies refer to the same span. An empty handle (tracing off) and a
// span that is not sampled ignore every operation.
class Span {
 public:
  Span() = default;

  const SpanContext& Context() const { return sc_; }
  bool IsRecording() const { return data_ != nullptr; }

  void SetAttributes(Attributes attributes);
  void AddEvent(std::string name, Attributes attributes = {});
  // Records the error as an "exception" event; the status is left as it is.
  void RecordError(const base::Error& err);
  void SetStatus(StatusCode code, std::string message = {});
  void SetName(std::string name);
  // Ends the span (once); later calls do nothing.
  void End(std::optional<base::Time> end = std::nullopt);

 private:
  friend struct internal::SpanData;
  friend std::pair<base::Context, Span> internal::StartSpanOn(const std::shared_ptr<internal::TracerProvider>&,
                                                              const base::Context&, std::string, SpanOptions);
  friend TracerProvider TracerProviderOf(const Span& span);
  Span(std::shared_ptr<internal::SpanData> data, SpanContext sc) : data_(std::move(data)), sc_(sc) {}

  std::shared_ptr<internal::SpanData> data_;
  SpanContext sc_;
};

// Starts a span of the tracer "norvak_desktop" as a child of the context's span (or a new
// root when the options say so); the returned context carries it.
std::pair<base::Context, Span> StartSpan(const base::Context& ctx, std::string name, SpanOptions options = {});
inline std::pair<base::Context, Span> NamedSpan(const base::Context& ctx, std::string name,
                                                SpanOptions options = {}) {
  return StartSpan(ctx, std::move(name), std::move(options));
}

// The span the context carries (an empty handle when none), and the span context of the
// nearest span or remote parent.
Span SpanFromContext(const base::Context& ctx);
SpanContext SpanContextFromContext(const base::Context& ctx);
// A context whose parent for new spans is the given (remote) span context.
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, const SpanContext& sc);

// With a message and an error: a new error "message: err" wrapping err. The error is then
// recorded on the span and returned; an empty error is returned as it is.
base::Error Error(Span& span, base::Error err, std::string_view message = {});

// The W3C "traceparent" text of the context's span, or "" without a valid one.
std::string MarshalToTraceParent(const base::Context& ctx);
std::optional<SpanContext> ParseTraceParent(std::string_view text);

// The header names the propagator writes and reads.
inline constexpr std::string_view kTraceParentHeader = "traceparent";
inline constexpr std::string_view kTraceStateHeader = "tracestate";
inline constexpr std::string_view kBaggageHeader = "baggage";

// Writes the trace context of ctx into a request's headers (nothing without a valid span).
void Inject(const base::Context& ctx, const std::function<void(std::string_view key, std::string value)>& set);
// The context with the remote parent found in a request's headers (ctx when none).
base::Context Extract(const base::Context& ctx, const std::function<std::string(std::string_view key)>& get);

// True while a tracer provider exports spans.
bool TracingEnabled();

}  // namespace norvak::telemetry
