// Command telemetry: the duration and outcome of each command of a tree, exported over OTLP to
// the endpoint the current context names. Nothing here ever fails a command.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/cmdline.h"
#include "base/context.h"
#include "base/error.h"
#include "common/pkg/telemetry/attribute.h"
#include "common/pkg/telemetry/otel.h"

namespace norvak::cli::command {

class NorvakCli;
class Streams;

// Meter providers that can be flushed and shut down.
using MeterProvider = telemetry::MeterProvider;
using TracerProvider = telemetry::TracerProvider;

// The command's telemetry resource, built once on first use from this host, its system and the
// environment's attributes, with the options appended before then.
class telemetryResource {
 public:
  const telemetry::Attributes& Get();
  void Set(telemetry::Attributes resource);
  // Ignored once the resource exists.
  void AppendOptions(const telemetry::Attributes& options);

 private:
  std::mutex mu_;
  std::optional<telemetry::Attributes> resource_;
  telemetry::Attributes options_;
};

// The endpoint and whether the connection is secure; empty: no exporter.
std::pair<std::string, bool> norvakExporterOTLPEndpoint(NorvakCli& cli);
// "unix://" and the URL's path, a Windows local-device path mapped into WSL's drive mounts.
std::string unixSocketEndpoint(std::string_view path);

// Installs the process-wide providers (both from one exporter); each call after the first is a
// no-op.
void createGlobalMeterProvider(const base::Context& ctx, NorvakCli& cli);
void createGlobalTracerProvider(const base::Context& ctx, NorvakCli& cli);

telemetry::Attributes BaseCommandAttributes(const base::cmdline::Command& cmd, Streams& streams);
telemetry::Attributes attributesFromError(const base::Error& err);
// Starts measuring a command; the function records and flushes it with the command's error.
std::function<void(const base::Error&)> StartInstrumentation(const base::cmdline::Command& cmd, Streams& streams);
// Wraps every command of the tree that runs so that it is measured.
void InstrumentCommands(const base::Context& ctx, base::cmdline::Command& root, Streams& streams);

}  // namespace norvak::cli::command
