// Process-wide set-up of tracing and metrics: a tracer provider and a meter provider that
// export over OTLP/gRPC to the local collector on a Unix socket (or named pipe).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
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
};

// Flushes and stops what InitializeOTel set up, within the context's deadline.
using ShutdownFunc = std::function<void(const base::Context&)>;

base::Result<ShutdownFunc> InitializeOTel(const base::Context& ctx, const std::string& service_name,
                                          const OTelConfig& config);

// Exports the spans ended so far and one collection of every instrument, within the
// context's deadline. Nothing to do while telemetry is off.
base::Error ForceFlush(const base::Context& ctx);

// The schema of the resource attributes.
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.26.0";
// The tracer, the meter and the prefix of every instrument.
inline constexpr std::string_view kInstrumentationName = "norvak_desktop";

}  // namespace norvak::telemetry
