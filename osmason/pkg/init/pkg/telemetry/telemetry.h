// Tracing of the VM's programs: the boot's trace parent (from the kernel command line, or in
// WSL 2 from the file the distribution's starter writes) and the host's trace collector,
// reached through its forwarded socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "common/pkg/telemetry/otel.h"

namespace norvak::osmason::init::telemetry {

// The value of key in a NUL-separated command line.
std::pair<std::string, bool> FindValueInProcCmdline(std::string_view cmdline, std::string_view key);

// "/proc/cmdline", or in WSL 2 "startup_tracecontext" in runTelemetry.
std::string cmdlinePath(bool wsl2, const std::string& runTelemetry = "/run/telemetry");
// "unix://" and the host's collector socket in the VM.
std::string otlpEndpoint();
// The "traceparent" value of the file at path; empty when there is none.
std::string tryReadTraceParent(const std::string& path);
// The context with the trace parent as its remote parent (a malformed one: unchanged).
base::Context UnmarshalFromTraceParent(const base::Context& ctx, const std::string& traceparent);

struct Setup {
  base::Context ctx;
  norvak::telemetry::ShutdownFunc shutdown;  // empty: no tracing
};
// Tracing when the boot passed a trace parent; the context carries it.
Setup SetupFromTraceContext(const base::Context& ctx, const std::string& service, bool wsl2,
                            const std::string& cmdline = "");
// Tracing when the settings switched it on ("/run/config/otel/enabled").
Setup SetupFromMetadataService(const base::Context& ctx, const std::string& service,
                               const std::string& flag = "/run/config/otel/enabled");

}  // namespace norvak::osmason::init::telemetry
