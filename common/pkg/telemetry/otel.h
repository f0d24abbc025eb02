// Process-wide set-up of tracing and metrics: a tracer provider and a meter provider that
// export over OTLP/gRPC to the local collector on a Unix socket (or named pipe).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/trace.h"
#include "common/pkg/version/model/model.h"

namespace norvak::telemetry {

struct OTelConfig {
  // "unix://<path>" for a Unix socket, any other text a named pipe; empty: telemetry off.
  std::string OTLPEndpoint;
  std::string UserID;
  std::shared_ptr<version::model::Versions> Versions;
  // Instruments are named "<prefix>_<name>"; empty: by their names alone (the command-line
  // library's metrics keep the names their collectors know).
  std::string InstrumentPrefix = "norvak_desktop";
  // A resource of the caller's own in place of the one made from the service name; the
  // environment's attributes still lie beneath it.
  Attributes Resource;
};

// What the exported records say about their source: this host and system, the service, its
// versions and user, over the attributes of the standard environment variables.
base::Result<Attributes> NewResource(const std::string& service_name, const OTelConfig& config);

// Flushes and stops what InitializeOTel set up, within the context's deadline.
using ShutdownFunc = std::function<void(const base::Context&)>;

base::Result<ShutdownFunc> InitializeOTel(const base::Context& ctx, const std::string& service_name,
                                          const OTelConfig& config);

// Exports the spans ended so far and one collection of every instrument, within the
// context's deadline. Nothing to do while telemetry is off.
base::Error ForceFlush(const base::Context& ctx);

namespace internal {
class TracerProvider;
class MeterProvider;
}  // namespace internal

// Handles on the providers installed when the handle was taken; a handle taken while telemetry
// is off does nothing and reports nothing.
class TracerProvider {
 public:
  explicit TracerProvider(std::shared_ptr<internal::TracerProvider> p = nullptr) : p_(std::move(p)) {}
  bool IsInstalled() const { return p_ != nullptr; }
  base::Error ForceFlush(const base::Context& ctx) const;
  base::Error Shutdown(const base::Context& ctx) const;
  // A span recorded by this provider, whether or not it is the installed one; an empty handle
  // gives the caller's context back and a span that records nothing.
  std::pair<base::Context, Span> Start(const base::Context& ctx, std::string name, SpanOptions options = {}) const;

 private:
  std::shared_ptr<internal::TracerProvider> p_;
};

// The provider the span records into; an empty handle for a span that records nothing.
TracerProvider TracerProviderOf(const Span& span);

// Instruments of one provider. Every meter of a process exports under the one scope of this
// library, so the name and version a meter is asked for are kept only for its holder.
class Meter {
 public:
  Meter(std::shared_ptr<internal::MeterProvider> p, std::string name, std::string version)
      : p_(std::move(p)), Name(std::move(name)), Version(std::move(version)) {}
  Counter<double> FloatCounter(std::string_view name, std::string_view unit = {}) const;
  Counter<int64_t> IntCounter(std::string_view name, std::string_view unit = {}) const;

 private:
  std::shared_ptr<internal::MeterProvider> p_;

 public:
  std::string Name, Version;
};

class MeterProvider {
 public:
  explicit MeterProvider(std::shared_ptr<internal::MeterProvider> p = nullptr) : p_(std::move(p)) {}
  bool IsInstalled() const { return p_ != nullptr; }
  // One collection of every instrument, exported.
  base::Error ForceFlush(const base::Context& ctx) const;
  telemetry::Meter Meter(std::string name, std::string version = {}) const { return {p_, std::move(name), std::move(version)}; }
  base::Error Shutdown(const base::Context& ctx) const;

 private:
  std::shared_ptr<internal::MeterProvider> p_;
};

TracerProvider GlobalTracerProvider();
MeterProvider GlobalMeterProvider();

// The schema of the resource attributes.
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.26.0";
// The tracer, the meter and the prefix of every instrument.
inline constexpr std::string_view kInstrumentationName = "norvak_desktop";

}  // namespace norvak::telemetry
