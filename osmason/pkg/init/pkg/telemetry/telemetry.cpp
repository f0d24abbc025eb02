#include "osmason/pkg/init/pkg/telemetry/telemetry.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"
#include "osmason/pkg/common/vmpaths/vmpaths.h"

namespace norvak::osmason::init::telemetry {

namespace {

const logger::ComponentLogger& Log() {
  static const auto* log = new logger::ComponentLogger(logger::Component("telemetry"));
  return *log;
}

norvak::telemetry::ShutdownFunc Initialize(const base::Context& ctx, const std::string& service) {
  norvak::telemetry::OTelConfig cfg;
  cfg.OTLPEndpoint = otlpEndpoint();
  auto shutdown = norvak::telemetry::InitializeOTel(ctx, service, cfg);
  if (!shutdown) {
    Log().Warnf("initializing tracing %v", shutdown.error());
    return nullptr;
  }
  return *shutdown;
}

}  // namespace

std::pair<std::string, bool> FindValueInProcCmdline(std::string_view cmdline, std::string_view key) {
  std::string k = std::string(key) + "=";
  while (!cmdline.empty() && (cmdline.back() == '\n' || cmdline.back() == '\r')) cmdline.remove_suffix(1);
  for (const auto& piece : base::Split(cmdline, std::string_view("\0", 1))) {
    std::string p(base::TrimSpace(piece));
    if (p.empty()) continue;
    if (p.starts_with(k)) return {p.substr(k.size()), true};
  }
  return {"", false};
}

std::string cmdlinePath(bool wsl2, const std::string& runTelemetry) {
  return wsl2 ? runTelemetry + "/startup_tracecontext" : "/proc/cmdline";
}

std::string otlpEndpoint() {
  return "unix://" + common::vmpaths::OTelSystemTelemetrySocket(common::vmpaths::ModeVM, "unix:");
}

std::string tryReadTraceParent(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    if (errno != ENOENT) Log().Warnf("opening %s: %v", path, base::Errno(errno));
    return "";
  }
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    Log().Warnf("reading %s: %v", path, base::Errno(errno));
    return "";
  }
  return FindValueInProcCmdline(s.str(), "traceparent").first;
}

base::Context UnmarshalFromTraceParent(const base::Context& ctx, const std::string& traceparent) {
  auto sc = norvak::telemetry::ParseTraceParent(traceparent);
  if (!sc) return ctx;
  return norvak::telemetry::ContextWithRemoteSpanContext(ctx, *sc);
}

Setup SetupFromTraceContext(const base::Context& ctx, const std::string& service, bool wsl2,
                            const std::string& cmdline) {
  std::string parent = tryReadTraceParent(cmdline.empty() ? cmdlinePath(wsl2) : cmdline);
  if (parent.empty()) return {ctx, nullptr};
  auto shutdown = Initialize(ctx, service);
  return {UnmarshalFromTraceParent(ctx, parent), shutdown};
}

Setup SetupFromMetadataService(const base::Context& ctx, const std::string& service, const std::string& flag) {
  std::ifstream in(flag);
  std::stringstream s;
  s << in.rdbuf();
  std::string text(base::TrimSpace(s.str()));
  base::Error err;
  bool on = false;
  if (!in) {
    err = base::PathErrno("open", flag, errno ? errno : ENOENT);
  } else if (auto b = base::ParseBool(text); b.ok()) {
    on = *b;
  } else {
    err = base::Errorf("parsing %q from %s: %w", text, flag, b.error());
  }
  if (err) {
    Log().Warnf("Tracing disabled - could not read state: %v", err);
    return {ctx, nullptr};
  }
  if (!on) return {ctx, nullptr};
  return {ctx, Initialize(ctx, service)};
}

}  // namespace norvak::osmason::init::telemetry
