/*
 * Turns usage events into JSON properties, stores them in the write cache and the queue, and sends
 * them from the queue's task once the gate allows it. Initialize must come first: until it sets
 * client_, and again after Shutdown, tracking calls do nothing. wg_ counts the work still under
 * way: queued events, identify tasks and holds taken by Wait. Shutdown waits for it to reach zero
 * before it stops the tasks and closes the transports.
 */
#include "common/cmd/corehost/internal/analytics/tracking/tracker.h"

#include <charconv>
#include <fstream>

#include "base/json.h"
#include "base/json_any.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/metrics.h"
#include "common/pkg/telemetry/uuid.h"

namespace norvak::corehost::analytics::tracking {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("tracker");
  return l;
}

// Declared ahead because maps nest: MapToJSON and ToJSON call each other.
base::json::Any ToJSON(const std::any& v);

base::json::Any MapToJSON(const reflectx::Map& m) {
  base::json::Any out = base::json::Any::object();
  for (const auto& [k, e] : m) out[k] = ToJSON(e);
  return out;
}

// The kinds the catalogue's records hold.
base::json::Any ToJSON(const std::any& v) {
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* b = std::any_cast<bool>(&v)) return *b;
  if (auto* i = std::any_cast<int64_t>(&v)) return *i;
  if (auto* i = std::any_cast<int>(&v)) return *i;
  if (auto* u = std::any_cast<uint64_t>(&v)) return *u;
  if (auto* u = std::any_cast<uint32_t>(&v)) return *u;
  if (auto* d = std::any_cast<double>(&v)) return *d;
  if (auto* t = std::any_cast<base::Time>(&v)) {
    // An unset time becomes null; TrackEvent then replaces a timestamp that is not a string with
    // the current time.
    if (*t == base::Time{}) return nullptr;
    return base::FormatRFC3339Nano(*t);
  }
  if (auto* l = std::any_cast<std::vector<std::string>>(&v)) return *l;
  if (auto* a = std::any_cast<base::json::Any>(&v)) return *a;
  if (auto* m = std::any_cast<std::map<std::string, base::json::Any>>(&v)) {
    base::json::Any out = base::json::Any::object();
    for (const auto& [k, e] : *m) out[k] = e;
    return out;
  }
  if (auto* m = std::any_cast<std::map<std::string, std::string>>(&v)) return *m;
  if (auto* m = std::any_cast<reflectx::Map>(&v)) return MapToJSON(*m);
  // A map of records is not walked into a Map: the local model service's metrics go in their
  // JSON form, zero counters left out.
  if (auto* m = std::any_cast<std::map<std::string, data::InferenceMetrics>>(&v)) {
    auto raw = base::json::Marshal(*m);
    return raw.ok() ? base::json::Any::parse(*raw) : base::json::Any(nullptr);
  }
  if (auto* l = std::any_cast<std::vector<reflectx::Map>>(&v)) {
    base::json::Any out = base::json::Any::array();
    for (const auto& m : *l) out.push_back(MapToJSON(m));
    return out;
  }
  return nullptr;
}

}  // namespace

Properties Tracker::ToProperties(const reflectx::Map& m) {
  Properties out;
  for (const auto& [k, v] : m) out[k] = ToJSON(v);
  return out;
}

Properties Tracker::CommonContext(const data::Common& common) {
  static const reflectx::CaseTransformer cases;
  static const reflectx::NameTransformer names;
  static const reflectx::JsonTransformer json;
  auto m = reflectx::Serialize(common, {&cases, &names, &json});
  // A catalogue record that cannot be serialized is treated as a programming error here, whereas
  // Track and Identify just return.
  if (!m.ok()) base::ThrowPanic(m.error());
  Properties ctx = ToProperties(*m);
  ctx["direct"] = true;
  return ctx;
}

base::Result<std::tuple<int64_t, int64_t, int64_t, std::string>> parseVersion(std::string_view text) {
  int64_t n[4] = {0, 0, 0, 0};
  auto parts = base::Split(text, ".");
  // Empty text must count as no parts, not as one empty part that the loop would reject: it gives
  // 0.0.0.
  if (text.empty()) parts.clear();
  // Missing parts stay 0, so "7" gives 7.0.0. A fourth part must be a number but is left out of
  // the name, and a fifth is not looked at: "1.22.3.4.beta" gives 1.22.3, while "1.x.3" is an
  // error.
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    const std::string& p = parts[i];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n[i]);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
      return base::Errorf("parsing version %s", std::string(text));
    }
  }
  return std::make_tuple(n[0], n[1], n[2], base::Sprintf("%d.%d.%d", n[0], n[1], n[2]));
}

std::string getEngineDescription(const std::string& settings_file) {
  std::ifstream in(settings_file);
  if (!in) return "undefined";
  std::string data((std::istreambuf_iterator<char>(in)), {});
  base::json::Any doc;
  if (base::json::Unmarshal(data, doc) || !doc.is_object()) return "undefined";
  // A missing key or a value that is not a boolean counts as false, so an empty object ends as
  // "linux/hyper-v". Windows containers win when both flags are set.
  auto flag = [&](const char* key) { return doc.contains(key) && doc[key].is_boolean() && doc[key].get<bool>(); };
  if (flag("useWindowsContainers")) return "windows";
  if (flag("wslEngineEnabled")) return "linux/wsl2";
  return "linux/hyper-v";
}

Tracker::Tracker(TrackerDeps deps) : deps_(std::move(deps)) {
  if (deps_.options.Unattended) {
    int64_t port = deps_.options.AnalyticsPort == 0 ? 8084 : deps_.options.AnalyticsPort;
    log().Infof("redirect segment endpoint to 127.0.0.1:%d", port);
    endpoint_ = base::Sprintf("http://127.0.0.1:%d", port);
  }
  wc_ = deps_.cache ? deps_.cache : writecache::New(deps_.session_id);
  // Needs wc_ to be set: the queue starts out with the events that are still in the cache.
  queue_ = queue::NewQueue(wc_->StoredEntries());
}

Tracker::~Tracker() { Shutdown(); }

// Takes negative counts too; waiters are woken once the count is zero or below.
void Tracker::Add(int n) {
  std::lock_guard lock(wg_mu_);
  wg_ += n;
  if (wg_ <= 0) wg_cv_.notify_all();
}

void Tracker::WaitZero() {
  std::unique_lock lock(wg_mu_);
  wg_cv_.wait(lock, [&] { return wg_ <= 0; });
}

// Asks the gate without waiting, so events are still accepted and cached while sending is held for
// a sign-in.
bool Tracker::Inert() {
  {
    std::lock_guard lock(client_mu_);
    if (!client_) return true;
  }
  return deps_.gate->IsOptOutLazy();
}

base::Error Tracker::Initialize(const base::Context& ctx) {
  auto client = deps_.transports(ctx, endpoint_, wc_, *deps_.features);
  if (!client.ok()) return client.error();
  {
    std::lock_guard lock(client_mu_);
    // Set before the queue starts, since sendEvents needs a client to send and count down its
    // batch. If making the transports fails, client_ stays null and the tracker stays inert.
    client_ = *client;
  }
  // Counts the events taken over from the cache before the send task can count them down: three
  // cached events make wg_ 3.
  Add(static_cast<int>(queue_->Size()));
  queue_->Start([this](std::vector<writecache::Entry> batch) { sendEvents(std::move(batch)); });
  return {};
}

// Gathers what it can: a source that is absent or fails leaves its fields at their defaults. It
// runs for each event and reads the settings file again, so the engine follows a changed setting.
data::Common Tracker::collectCommon() {
  data::Common c;
  if (deps_.versions) {
    auto v = deps_.versions->Load();
    if (v.ok() && *v) {
      c.BuildNumber = (*v)->BuildNumber;
      c.Channel = (*v)->Channel;
      auto parsed = parseVersion((*v)->AppVersion);
      if (parsed.ok()) std::tie(c.AppMajorVersion, c.AppMinorVersion, c.AppPatchVersion, c.AppVersionName) = *parsed;
    }
  }
  c.Engine = getEngineDescription(deps_.settings_file);
  c.SessionId = deps_.session_id;
  c.Os = "windows";
  if (deps_.system_info) {
    auto info = deps_.system_info->GetSystemInfo();
    if (info.ok()) {
      c.OsMajorVersion = info->Version.Major;
      c.OsMinorVersion = info->Version.Minor;
      c.OsPatchVersion = info->Version.Patch;
      c.OsLanguage = info->Language.ShortName;
    }
  }
  return c;
}

void Tracker::Track(const std::string& name, const Properties& properties) {
  if (Inert()) return;
  static const reflectx::CaseTransformer cases;
  auto defaults = reflectx::Serialize(collectCommon(), {&cases});
  if (!defaults.ok()) return;
  Properties props = ToProperties(*defaults);
  // Copied before the caller's properties are merged in: a caller's "sessionId" replaces the one
  // in props, but the context keeps this run's.
  Properties ctx = props;
  ctx["direct"] = true;
  for (const auto& [k, v] : properties) props[k] = v;
  if (!properties.count("timestamp")) props["timestamp"] = base::FormatRFC3339Nano(base::Now());
  queueEvent(name, std::move(props), std::move(ctx));
}

void Tracker::queueEvent(const std::string& name, Properties properties, Properties context) {
  log().Infof("queuing %s", name);
  telemetry::Metadata(properties);
  // Counted before Push, or the send task could count the event down first and let Shutdown
  // through early.
  Add(1);
  writecache::Entry e{name, telemetry::NewUUID(), std::move(properties), std::move(context)};
  // Stored before Push, so that the entry is in the cache by the time a transport can confirm it.
  wc_->Store(e);
  queue_->Push(std::move(e));
}

void Tracker::Identify() {
  if (Inert()) return;
  static const reflectx::CaseTransformer cases;
  auto traits = reflectx::Serialize(collectCommon(), {&cases});
  if (!traits.ok()) return;
  Add(1);
  // Runs as a task because IsOptOut may wait for a sign-in. Nothing is put in the write cache, so
  // an identify call that is opted out or fails is gone.
  identify_.Go("identify", [this, traits = ToProperties(*traits)](const base::Context&) {
    if (!deps_.gate->IsOptOut()) {
      std::shared_ptr<trackingClient> client;
      {
        std::lock_guard lock(client_mu_);
        client = client_;
      }
      if (auto err = client->Identify(telemetry::NewUUID(), traits)) {
        log().Warnf("failed to send identify event: %v", err);
      }
    }
    Add(-1);
  });
}

void Tracker::sendEvents(std::vector<writecache::Entry> batch) {
  std::shared_ptr<trackingClient> client;
  {
    std::lock_guard lock(client_mu_);
    client = client_;
  }
  if (!client) return;
  // May hold the send task here until the gate opens. It is asked once for the whole batch, so the
  // whole batch is counted down when opted out.
  if (deps_.gate->IsOptOut()) {
    Add(-static_cast<int>(batch.size()));  // they stay in the write cache
    return;
  }
  for (const auto& e : batch) {
    log().Infof("sending event: %s %s", e.EventId, e.EventUuid);
    if (auto err = client->SendEvent(e.EventId, e.EventUuid, e.Properties, e.Context)) {
      log().Warnf("sending event %s: %v", e.EventId, err);
    } else {
      eventsSentCount_.fetch_add(1);
      if (wc_->IsFromCache(e)) eventsSentFromCache_.fetch_add(1);
    }
    // A failed event is counted down as well, or Shutdown would wait for it forever.
    Add(-1);
  }
}

std::function<void()> Tracker::Wait() {
  // The returned function must be called once: a second call would take off 100 counts that belong
  // to other work. It also uses this tracker, which must still exist then.
  Add(100);
  return [this] { Add(-100); };
}

void Tracker::Shutdown() {
  std::shared_ptr<trackingClient> client;
  {
    std::lock_guard lock(client_mu_);
    client = client_;
  }
  if (!client) return;
  try {
    // Must come before WaitZero: a send or identify task waiting at the gate would otherwise never
    // count down. client_mu_ is not held during the wait, since those tasks take it.
    deps_.gate->Unlock();
    WaitZero();
    queue_->Stop();
    identify_.Stop();
    if (auto err = client->Close()) log().Warnf("closing segment: %v", err);
  } catch (const std::exception& e) {
    log().Warnf("shutting down analytics: %s", e.what());
  }
  std::lock_guard lock(client_mu_);
  // Makes the tracker inert and a second Shutdown, such as the destructor's, return at once.
  client_.reset();
}

void Tracker::CollectHeartbeatData(const base::Context&, data::DailyHeartbeat& heartbeat) {
  // exchange reads and clears in one step, so each sent event is reported in one heartbeat only,
  // with none lost in between.
  heartbeat.EventsSentFromCache = eventsSentFromCache_.exchange(0);
  heartbeat.EventsSentCount = eventsSentCount_.exchange(0);
  // Assigns just the common part of the record; the counts set above stay.
  static_cast<data::Common&>(heartbeat) = collectCommon();
}

}  // namespace norvak::corehost::analytics::tracking
