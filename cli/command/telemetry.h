// Command telemetry: the duration and outcome of each command of a tree, exported over OTLP to
// the endpoint the current context names. Nothing here ever fails a command.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/cmdline.h"
#include "base/context.h"
#include "base/error.h"
#include "common/pkg/telemetry/attribute.h"

namespace norvak::cli::command {

class NorvakCli;
class Streams;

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
