#include "common/pkg/bugsnag/bugsnag.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/no_destructor.h"
#include "base/task.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/uuid.h"
#include "common/pkg/version/version.h"

namespace norvak::bugsnag {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("bugsnag");
  return l;
}

// The keys are settings of the build; none is built in.
#ifndef NORVAK_BUGSNAG_DEV_KEY
#define NORVAK_BUGSNAG_DEV_KEY ""
#endif
#ifndef NORVAK_BUGSNAG_RELEASE_KEY
#define NORVAK_BUGSNAG_RELEASE_KEY ""
#endif

struct report {
  std::string body;
};

struct state {
  std::mutex mu;  // the package lock
  bool started = false;
  bool dev = false;
  bool disabled = false;  // the transport enabler
  Options options;
  std::optional<std::map<std::string, TabValue>> tabs;
  std::vector<std::function<std::pair<std::string, TabValue>()>> dynamic;
  httpclient::Client http;

  // Asynchronous sending: a bounded queue served by one task.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<report> queue;
  int in_flight = 0;
  bool sender_running = false;
};
state& S() {
  static base::NoDestructor<state> s;
  return s.get();
}
constexpr size_t kMaxQueued = 100;

struct osInfo {
  std::string name, vendor = "microsoft", version, release, wsl, locale, codepage;
};
osInfo getOSInfo() {
  osInfo o;
  struct utsname u {};
  if (uname(&u) == 0) {
    o.name = std::string(u.sysname) + " " + u.version;
    o.version = u.release;
  }
  if (const char* l = std::getenv("LANG")) o.locale = l;
  return o;
}

std::string HostName() {
  char buf[256] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string("unknown");
}

std::pair<std::string, std::string> getAppInfo() {
  auto v = version::Load();
  if (v.ok() && *v && !(*v)->AppVersion.empty()) return {(*v)->AppVersion, (*v)->BuildNumber};
  return {"0.0.0", "0"};
}

// Metadata values leave the process redacted (secret keys masked, paths and names hidden).
Any RedactedTab(const Any& tab) { return obfuscate::SensitiveValue(tab); }

}  // namespace

base::Error PostReport(httpclient::Client& http, const std::string& url, const std::string& body) {
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "POST", url, httpclient::StringBody(body));
  if (!req.ok()) return req.error();
  (*req)->Header.Set("Content-Type", "application/json");
  (*req)->Header.Set("Bugsnag-Payload-Version", "5");
  (*req)->Header.Set("Bugsnag-Sent-At", base::FormatRFC3339(base::Now()));
  auto resp = http.Do(*req);
  if (!resp.ok()) return resp.error();
  httpclient::ReadAll(*(*resp)->Body).IgnoreError();  // drained for the connection's reuse; the status decides
  (*resp)->Body->Close().IgnoreError();
  if ((*resp)->StatusCode / 100 != 2) return base::Errorf("report refused: %s", (*resp)->Status);
  return {};
}

namespace {

base::Error Send(const std::string& body) {
  auto& s = S();
  std::string url;
  httpclient::Client http;
  {
    std::lock_guard lock(s.mu);
    if (s.disabled) return base::Error::New("analytics disabled");
    url = s.options.endpoint.empty() ? std::string(kDefaultNotifyEndpoint) : s.options.endpoint;
    http = s.http;
  }
  return PostReport(http, url, body);
}

void SenderLoop() {
  auto& s = S();
  std::unique_lock lock(s.queue_mu);
  while (!s.queue.empty()) {
    report r = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    if (auto err = Send(r.body)) log().Warnf("failed to send bugsnag report: %v", err);
    lock.lock();
    --s.in_flight;
    s.queue_cv.notify_all();
  }
  s.sender_running = false;
  s.queue_cv.notify_all();
}

base::Error Deliver(std::string body, bool synchronous) {
  if (synchronous) return Send(body);
  auto& s = S();
  std::lock_guard lock(s.queue_mu);
  if (s.queue.size() >= kMaxQueued) return base::Error::New("too many reports waiting to be sent");
  s.queue.push_back({std::move(body)});
  ++s.in_flight;
  if (!s.sender_running) {
    s.sender_running = true;
    base::ProcessTasks().Go("bugsnag sender", [](const base::Context&) { SenderLoop(); });
  }
  return {};
}

// Builds the report the way the before-notify step enriches it.
std::string BuildReport(const base::Error& err, const std::string& severity, bool unhandled,
                        const MetaData& metadata, const std::string& extra_stack) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  osInfo os = getOSInfo();
  std::string host = HostName();
  Any meta = Any::object();
  meta["OS"] = {{"Name", os.name},       {"Vendor", os.vendor},     {"Version", os.version},
                {"Release", os.release}, {"Architecture", "amd64"}, {"Locale", os.locale},
                {"LocaleCodePage", os.codepage}};
  meta["device"] = {{"hostname", host}, {"osName", os.name}, {"osVersion", os.version}, {"wslVersion", os.wsl}};
  if (const char* branch = std::getenv("ES_BRANCH"); branch && *branch) meta["app"]["branch"] = branch;

  std::map<std::string, TabValue> tabs = s.tabs ? *s.tabs : std::map<std::string, TabValue>{};
  for (const auto& dyn : s.dynamic) {
    auto [name, value] = dyn();
    if (name.empty()) continue;
    if (auto* a = std::get_if<Any>(&value); a && a->is_null()) continue;
    tabs[name] = std::move(value);
  }
  std::string prefix;
  for (const auto& [name, value] : tabs) {
    if (auto* info = std::get_if<StartInfo>(&value)) {
      meta[name] = {{"Starting", info->Starting}, {"Restart", info->Restart}};
      if (info->Starting) prefix = info->Restart ? "[restarting] " : "[starting] ";
      continue;
    }
    const Any& a = std::get<Any>(value);
    if (a.is_object()) {
      meta[name] = a;
    } else {
      meta["Extra data"][name] = a;
    }
  }
  for (const auto& [tab, values] : metadata) {
    for (const auto& [k, v] : values) meta[tab][k] = v;
  }
  auto [app_version, build] = getAppInfo();
  meta["app"]["buildNumber"] = build;
  for (auto it = meta.begin(); it != meta.end(); ++it) *it = RedactedTab(*it);

  const std::string message = err ? err.Message() : std::string();
  const std::string group = Grouper().computeGroupHash(message);
  // The message is redacted in every mode: a report never carries a secret.
  std::string shown = prefix + obfuscate::ObfuscateString(message);
  Any event = {
      {"exceptions", Any::array({{{"errorClass", "error"},
                                  {"message", shown},
                                  {"stacktrace", Any::array()},
                                  {"type", "c++"}}})},
      {"severity", severity},
      {"unhandled", unhandled},
      {"severityReason", {{"type", unhandled ? "unhandledError" : "handledError"}}},
      {"user", {{"id", paths::UserID()}, {"name", telemetry::NewUUID()}}},
      {"app", {{"version", app_version}, {"type", "windows"}, {"releaseStage", s.dev ? "development" : "production"}}},
      {"device", {{"hostname", s.dev ? host : os.version}, {"osName", os.name}, {"osVersion", os.version}}},
      {"metaData", meta},
      {"groupingHash", group},
  };
  if (!extra_stack.empty()) event["metaData"]["handler panic"]["stack"] = obfuscate::ObfuscateString(extra_stack);
  Any payload = {{"apiKey", s.dev ? NORVAK_BUGSNAG_DEV_KEY : NORVAK_BUGSNAG_RELEASE_KEY},
                 {"payloadVersion", "5"},
                 {"notifier", {{"name", "norvak-desktop"}, {"version", std::string(version::kAppVersion)}}},
                 {"events", Any::array({event})}};
  return payload.dump();
}

MetaData findMetadata(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* m = dynamic_cast<const errWithMetadata*>(e.get())) return m->BugsnagMetadata();
  }
  return {};
}

void Notify(const base::Error& err, const MetaData& metadata, bool blocked, const std::string& stack = {}) {
  bool started;
  {
    std::lock_guard lock(S().mu);
    started = S().started;
  }
  if (!started) {
    // Without StartBugsnag there is no client to send with (programs and tests that never
    // configured reporting): the report is only counted.
    telemetry::CountIncrIntUnit(base::Context::Background(), blocked ? "bugsnag_user_blocked" : "bugsnag_fyi", 1, "");
    return;
  }
  if (err && isDuplicate(err.Message())) return;
  MetaData merged = metadata;
  for (auto& [tab, values] : findMetadata(err)) {
    for (auto& [k, v] : values) merged[tab].emplace(k, v);
  }
  telemetry::CountIncrIntUnit(base::Context::Background(), blocked ? "bugsnag_user_blocked" : "bugsnag_fyi", 1, "");
  if (!err) {
    log().Warnf("failed to send bugsnag report: %v", base::Error::New("attempted to notify Bugsnag without an error"));
    return;
  }
  bool sync;
  {
    std::lock_guard lock(S().mu);
    sync = S().options.synchronous;
  }
  std::string body = BuildReport(err, blocked ? "error" : "info", blocked, merged, stack);
  if (auto e = Deliver(std::move(body), sync)) log().Warnf("failed to send bugsnag report: %v", e);
}

}  // namespace

void StartBugsnag(const base::Context&, Options options) {
  auto& s = S();
  {
    std::lock_guard lock(s.mu);
    auto dev = version::IsDevMode();
    s.dev = dev.ok() && *dev;
    s.disabled = false;
    s.http.Transport = options.transport;
    s.http.Timeout = std::chrono::seconds(30);
    s.options = std::move(options);
    if (!s.tabs) s.tabs.emplace();
    s.started = true;
  }
  if (auto err = initDuplicateCache()) log().Errorf("failed to initialize the duplicate cache: %v", err);
}

void Enable() {
  std::lock_guard lock(S().mu);
  if (S().started) S().disabled = false;
}

void Disable() {
  std::lock_guard lock(S().mu);
  if (S().started) S().disabled = true;
}

void EnableDevMode() {
  std::lock_guard lock(S().mu);
  S().dev = true;
}

void SetTabValue(const std::string& name, TabValue value) {
  std::lock_guard lock(S().mu);
  auto& tabs = S().tabs;
  if (!tabs) tabs.emplace();
  if (auto* a = std::get_if<Any>(&value); a && a->is_null()) {
    tabs->erase(name);
    return;
  }
  (*tabs)[name] = std::move(value);
}

std::pair<Any, bool> AddDimension(const std::string& name, Any value) {
  std::lock_guard lock(S().mu);
  auto& tabs = S().tabs;
  if (!tabs) {
    log().Warnf("discarding dimension %s: %v. did you start bugsnag?", name, value.dump());
    return {Any(), false};
  }
  auto& tab = (*tabs)["dimensions"];
  auto* dims = std::get_if<Any>(&tab);
  if (!dims || !(dims->is_object() || dims->is_null())) {
    log().Warnf("type mismatch for dimensions tab; this should never happen. Discarding dimension %s: %v", name,
                value.dump());
    return {Any(), false};
  }
  if (dims->is_null()) *dims = Any::object();
  std::pair<Any, bool> previous{Any(), false};
  if (dims->contains(name)) previous = {(*dims)[name], true};
  (*dims)[name] = std::move(value);
  return previous;
}

void RegisterDynamicTab(std::function<std::pair<std::string, TabValue>()> tab) {
  std::lock_guard lock(S().mu);
  S().dynamic.push_back(std::move(tab));
}

void FYI(const base::Error& err, const MetaData& metadata) { Notify(err, metadata, false); }

void UserIsBlocked(const base::Error& err, const MetaData& metadata) { Notify(err, metadata, true); }

void PanicHandler(const base::Error& err, const std::string& stack) {
  Notify(base::Errorf("[IPC] %w", err), {}, true, stack);
}

void Flush() {
  auto& s = S();
  std::unique_lock lock(s.queue_mu);
  s.queue_cv.wait(lock, [&] { return s.in_flight == 0 && !s.sender_running; });
  WaitForAppendsForTesting();
}

void ResetForTesting() {
  Flush();
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.started = false;
  s.dev = false;
  s.disabled = false;
  s.options = {};
  s.tabs.reset();
  s.dynamic.clear();
  s.http = {};
}

}  // namespace norvak::bugsnag
