#include "forgewatch/bugsnag/bugsnag.h"

#include <fstream>
#include <mutex>

#include "base/stack.h"
#include "base/strings.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/uuid.h"
#include "forgewatch/logger/logger.h"
#include "forgewatch/version/version.h"
#include "platform/env.h"

namespace norvak::forgewatch::bugsnag {

namespace {

using base::json::Any;

struct state {
  std::mutex mu;
  bool configured = false;
  std::string key, stage;
  Delivery delivery;
  std::mutex hookMu;  // the before-report step's own
};

state& S() {
  static auto* s = new state;
  return *s;
}

// "gcc/12.2.0" → {"gcc", "12.2.0"}.
std::pair<std::string, std::string> runtimeNameAndVersion() {
  const std::string_view rt = version::Runtime;
  const size_t slash = rt.find('/');
  if (slash == std::string_view::npos) return {std::string(rt), ""};
  return {std::string(rt.substr(0, slash)), std::string(rt.substr(slash + 1))};
}

// What every report carries beside the caller's tabs.
void beforeReport(Any& meta) {
  std::lock_guard lock(S().hookMu);
  meta["os"]["name"] = "windows";
  meta["os"]["arch"] = "amd64";
  meta["app"]["revision"] = std::string(version::Revision);
  auto [name, ver] = runtimeNameAndVersion();
  meta["app"][name] = ver;
}

// How the report's frames read: paths relative to the source root, which no build path starts
// with, so they stay whole; and frames of the program's entry and of its own packages marked as
// the project's, which the service groups by and shows first.
constexpr std::string_view kSourceRoot = "n/a";
constexpr std::string_view kProjectPackages[] = {"main", "norvak::forgewatch::"};

bool inProject(std::string_view func) {
  for (std::string_view p : kProjectPackages) {
    if (p.ends_with("::") ? func.starts_with(p) : func == p) return true;
  }
  return false;
}

Any stacktrace(const std::vector<base::StackFrame>& frames) {
  Any out = Any::array();
  for (const auto& f : frames) {
    std::string_view file = f.File;
    if (file.starts_with(kSourceRoot)) file.remove_prefix(kSourceRoot.size());
    out.push_back({{"file", obfuscate::ObfuscateString(file)},
                   {"lineNumber", f.Line},
                   {"method", f.Func},
                   {"inProject", inProject(f.Func)}});
  }
  return out;
}

}  // namespace

std::string UserID() {
  const std::string file = paths::UserPaths().UserIDFile();
  if (file.empty()) return "anonymousID";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::string line;
  std::getline(in, line);
  return std::string(base::TrimSpace(line));
}

base::Error Configure() {
  auto& s = S();
  std::string key = platform::Getenv("BUGSNAG_API_KEY");
  if (key.empty()) key = std::string(version::BugsnagAPIKey);
  std::lock_guard lock(s.mu);
  if (key.empty()) {
    s.configured = false;
    return {};
  }
  s.key = key;
  s.stage = platform::Getenv("CI") == "true" && platform::LookupEnv("STAGE_NAME") ? "ci"
                                                                                 : std::string(version::ReleaseStage);
  s.configured = true;
  return {};
}

bool Configured() {
  std::lock_guard lock(S().mu);
  return S().configured;
}

void Notify(const base::Error& err, const MetaData& metadata) {
  auto& s = S();
  std::string key, stage;
  Delivery delivery;
  {
    std::lock_guard lock(s.mu);
    if (!s.configured) return;
    key = s.key;
    stage = s.stage;
    delivery = s.delivery;
  }
  // Where the report was sent from, as the client takes it when the error carries no stack.
  const Any frames = stacktrace(base::CurrentStack(1));
  Any meta = Any::object();
  for (const auto& [tab, values] : metadata) {
    for (const auto& [k, v] : values) meta[tab][k] = v;
  }
  beforeReport(meta);
  // A report leaves the machine: secrets, paths and names in it are hidden first.
  for (auto it = meta.begin(); it != meta.end(); ++it) *it = obfuscate::SensitiveValue(*it);
  Any event = {
      {"exceptions", Any::array({{{"errorClass", "error"},
                                  {"message", obfuscate::ObfuscateString(err ? err.Message() : std::string())},
                                  {"stacktrace", frames}}})},
      {"severity", "error"},
      {"unhandled", false},
      {"severityReason", {{"type", "handledError"}}},
      {"user", {{"id", UserID()}, {"name", telemetry::NewUUID()}}},
      {"app", {{"type", "windows"}, {"version", std::string(version::Version)}, {"releaseStage", stage}}},
      {"metaData", meta},
  };
  Any payload = {{"apiKey", key},
                 {"payloadVersion", "5"},
                 {"notifier", {{"name", "forgewatch"}, {"version", std::string(version::Version)}}},
                 {"events", Any::array({event})}};
  httpclient::Client http;
  http.Transport = delivery.transport;
  // The start's failure is sent before the process exits: bounded, so an unreachable service
  // cannot hold the exit.
  http.Timeout = std::chrono::seconds(10);
  const std::string url =
      delivery.endpoint.empty() ? std::string(norvak::bugsnag::kDefaultNotifyEndpoint) : delivery.endpoint;
  if (auto sendErr = norvak::bugsnag::PostReport(http, url, payload.dump())) {
    logger::Log().Warnf("%v", sendErr.Wrap("failed to send bugsnag report"));
  }
}

void SetDeliveryForTesting(Delivery d) {
  std::lock_guard lock(S().mu);
  S().delivery = std::move(d);
}

void ResetForTesting() {
  std::lock_guard lock(S().mu);
  S().configured = false;
  S().key.clear();
  S().stage.clear();
  S().delivery = {};
}

}  // namespace norvak::forgewatch::bugsnag
