// The usage-event tracker: the backend's one entry point for usage events. It stamps every
// event with the installation's common context, stores it in the write cache and the pending
// queue, and one send task hands queued events to the transports the flags enable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/task.h"
#include "common/cmd/corehost/internal/analytics/data/catalogue.h"
#include "common/cmd/corehost/internal/analytics/internal/queue/queue.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"
#include "common/cmd/corehost/internal/analytics/tracking/optout/optout.h"
#include "common/cmd/corehost/internal/analytics/tracking/selector.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/reflectx/reflectx.h"
#include "common/pkg/system/system.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::analytics::tracking {

// The backend options the tracker reads.
struct BackendOptions {
  bool Unattended = false;
  int64_t AnalyticsPort = 0;
};

class LegacyTracker {
 public:
  virtual ~LegacyTracker() = default;
  virtual void Track(const std::string& name, const Properties& properties) = 0;
};

// What the tracker is built from; the defaults are the production ones.
struct TrackerDeps {
  std::string session_id;
  system::InfoGetter* system_info = nullptr;
  version::Loader* versions = nullptr;
  std::shared_ptr<optout::OptOutTierValidation> gate;
  features::Manager* features = nullptr;
  BackendOptions options;
  std::string settings_file;                   // settings-store.json
  std::shared_ptr<writecache::Cache> cache;    // null: the run's write cache
  TransportFactory transports = NewTransports;
};

class Tracker : public LegacyTracker {
 public:
  explicit Tracker(TrackerDeps deps);
  ~Tracker() override;

  base::Error Initialize(const base::Context& ctx);
  // Any record of the event catalogue (every one embeds data::Common).
  template <typename T>
  void TrackEvent(const T& event);
  void Track(const std::string& name, const Properties& properties) override;
  void Identify();
  // Holds Shutdown open until the returned function is called.
  std::function<void()> Wait();
  void Shutdown();
  void CollectHeartbeatData(const base::Context& ctx, data::DailyHeartbeat& heartbeat);

  const std::string& Endpoint() const { return endpoint_; }
  data::Common collectCommon();

 private:
  void queueEvent(const std::string& name, Properties properties, Properties context);
  void sendEvents(std::vector<writecache::Entry> batch);
  void Add(int n);
  void WaitZero();
  bool Inert();
  static Properties ToProperties(const reflectx::Map& m);
  static Properties CommonContext(const data::Common& common);

  TrackerDeps deps_;
  std::string endpoint_;
  std::mutex client_mu_;
  std::shared_ptr<trackingClient> client_;
  std::shared_ptr<queue::Queue> queue_;
  std::shared_ptr<writecache::Cache> wc_;
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;
  std::atomic<int32_t> eventsSentFromCache_{0};
  std::atomic<int32_t> eventsSentCount_{0};
  base::TaskGroup identify_;
};

// "%d.%d.%d" of the first three numbers of a version text (up to four parts are checked).
base::Result<std::tuple<int64_t, int64_t, int64_t, std::string>> parseVersion(std::string_view text);
// "windows", "linux/wsl2", "linux/hyper-v" or "undefined" from the settings file.
std::string getEngineDescription(const std::string& settings_file);

// ---- implementation of templates ----

template <typename T>
void Tracker::TrackEvent(const T& event) {
  static_assert(std::is_base_of_v<data::Common, T>, "only records of the event catalogue are tracked");
  if (Inert()) return;
  T ev = event;
  static_cast<data::Common&>(ev) = collectCommon();
  std::string name;
  Properties props;
  if constexpr (std::is_same_v<T, data::LegacyEvent>) {
    name = ev.Action;
    props = ev.Properties;
  } else {
    static const reflectx::SerializeTransformer skip;
    static const reflectx::CaseTransformer cases;
    static const reflectx::NameTransformer names;
    static const reflectx::JsonTransformer json;
    auto m = reflectx::Serialize(ev, {&skip, &cases, &names, &json});
    if (!m.ok()) base::ThrowPanic(m.error());
    name = reflectx::BareTypeName<T>();
    props = ToProperties(*m);
  }
  auto ts = props.find("timestamp");
  if (ts == props.end() || !ts->second.is_string()) {
    props["timestamp"] = base::FormatRFC3339Nano(base::Now());
  }
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  queueEvent(name, std::move(props), CommonContext(static_cast<const data::Common&>(ev)));
}

}  // namespace norvak::corehost::analytics::tracking
