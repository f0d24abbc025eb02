// The resource saver: decides whether the Linux engine is in use and, once nothing has used it
// for the auto-pause time-out, pauses the VM (WSL 2) or stops it (other modes); anything that
// needs the engine again restores it. Meanwhile engine-API reads are answered from the cache
// and event streams stay open (front.h).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/channel_watch.h"
#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/time.h"
#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/apicache/apicache.h"
#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/handlers/idle/idle.h"
#include "common/cmd/corehost/internal/idle/front.h"
#include "common/cmd/corehost/internal/idle/idle_settings.h"
#include "common/cmd/corehost/internal/resyncer/resyncer.h"
#include "common/cmd/corehost/internal/idle/idlemetrics/idlemetrics.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/proxy/router.h"
#include "common/pkg/socketforward/proxy.h"

namespace norvak::corehost::idle {

// What the pause route group does for the resource saver.
class PauseHandler {
 public:
  virtual ~PauseHandler() = default;
  virtual base::Error DoIdlePause(const base::Context& ctx) = 0;
  virtual base::Error Unpause(const base::Context& ctx) = 0;
  virtual void SetIdleShutdown(bool stopped) = 0;
};

// A VM memory target in bytes.
struct BalloonTarget {
  int64_t Bytes = 0;
};
BOOST_DESCRIBE_STRUCT(BalloonTarget, (), (Bytes))
NORVAK_TAGS(BalloonTarget, {"Bytes", R"(json:"bytes")"})

// The balloon target a reduction sets while the flag IdleBalloon is on.
inline constexpr int64_t kBalloonTarget = 2147483648;

class Monitor;

// A check woken by nudges: a queue of one, so that reporters never wait and nudges coalesce;
// its function never runs twice at once. It is followed from the event loop's pool until ctx
// ends, holding no thread between nudges.
class check {
 public:
  explicit check(std::function<void(const base::Context&)> f) : f_(std::move(f)) {}
  void again() { ch_.TrySend(true); }
  base::ChannelWatch follow(const base::Context& ctx);

 private:
  std::function<void(const base::Context&)> f_;
  base::Channel<bool> ch_{1};
};

// The identifiers of running containers, or of services, as the engine's events report them.
// The monitor's own list of running containers or services, kept by a resyncer of its own.
class resource : public resyncer::Resource {
 public:
  explicit resource(Monitor* i) : i_(i) {}
  std::string Name() const override { return "idle"; }
  void Start(const base::Context& ctx, base::Time t, const std::string& id) override;
  void Stop(const base::Context& ctx, base::Time t, const std::string& id) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override;
  size_t Count();

 private:
  Monitor* i_;
  std::mutex m_;
  std::set<std::string> IDs_;
};

// Everything the monitor is built over. Required unless marked.
struct Dependencies {
  std::shared_ptr<PauseHandler> pauseHandler;
  std::shared_ptr<engines::API> engines;
  std::shared_ptr<features::Query> featureQuery;
  std::shared_ptr<apicache::Cache> cache;
  std::shared_ptr<events::Dispatcher> dispatcher;
  std::shared_ptr<component::Settings<idleSettings>> settings;
  // Optional: the daily heartbeat, which gets the metrics as its collector "idle".
  analytics::heartbeat::Heartbeat* heartbeat = nullptr;
  // The balloon service's socket (the host service pipe norvakVirtualization).
  std::string balloonPipe;
  // The Linux engine's API ("unix://..."), whose events feed the container and service
  // trackers; empty: nothing follows the engine (tests feed the trackers themselves).
  std::string engineHost;
  // Handled errors worth a report; optional.
  std::function<void(const base::Error&)> fyi;
  // The metrics' figures of the VM's host process; empty: the real process.
  idlemetrics::CpuTimesFunc cpuTimes;
};

class Monitor : public std::enable_shared_from_this<Monitor>,
                public events::EventListener,
                public analytics::heartbeat::Preparer,
                public proxy::OnAPICall,
                public proxy::OnTimedActivity,
                public ::norvak::socketforward::OnUserActivity,
                public engines::API,
                public handlers::idle::Monitor,
                public app::IdleMonitor {
 public:
  explicit Monitor(Dependencies deps);
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Builds the process's monitor, or returns the one built first.
  static std::shared_ptr<Monitor> New(Dependencies deps);

  base::Error Initialize();
  // Until ctx ends: the engine follower and the two check loops.
  base::Error Run(const base::Context& ctx);
  // The same from the event loop: returns at once; finish gets what Run would return, once
  // ctx has ended and nothing of the run is left (or at once when the follower cannot start).
  void Start(const base::Context& ctx, std::function<void(base::Error)> finish);

  handlers::idle::Status GetStatus(const base::Context& ctx);
  base::Result<handlers::idle::Status> GetStatus() override { return GetStatus(base::Context::Background()); }
  base::Result<handlers::idle::Metrics> GetMetrics() override;
  base::Error HandleEvent(events::Event event) override;
  void PushRunningEvent() override;

  // Activity (activity.cpp).
  base::Error ApiCallStart(const base::Context& ctx, const std::string& method, const std::string& host,
                           const std::string& path, const std::string& rawQuery, const std::string& userAgent) override;
  base::Error ApiCallStop(const base::Context& ctx, const std::string& method, const std::string& host,
                          const std::string& path, const std::string& rawQuery, const std::string& userAgent) override;
  base::Error ApiCallStart(const handlers::idle::ApiCall& call) override;
  base::Error DelAPIInFlight(const handlers::idle::ApiCall& call) override;
  void AddAPIInFlight(const handlers::idle::ApiCall& call);
  base::Error OnTimedActivity(base::Duration duration, const std::string& name) override;
  base::Error Notify(const base::Context& ctx, base::Duration d, const std::string& name) override;
  base::Error OnTimedActivity(const base::Context& ctx, const ::norvak::socketforward::TimedActivity& activity) override;
  void BeforeHeartbeat(const base::Context& ctx) override;
  void AfterHeartbeat(const base::Context& ctx) override;
  void BeforeUpdateWasm() override;
  void AfterUpdateWasm() override;
  void BeforeModifySyncwrightFileShares();
  void AfterModifySyncwrightFileShares();

  // EngineProxy: the lifecycle actions through the reset.
  base::Error CleanupEngine(const base::Context& ctx, bool hyperv, bool wsl2, bool windowsContainers) override;
  base::Error DeleteDisk(const base::Context& ctx) override;
  base::Error Restart(const base::Context& ctx) override;
  base::Error RestartWithCallback(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& callback) override;
  base::Error Start(const base::Context& ctx) override;
  std::string State() override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error SwitchEngine(const base::Context& ctx, const std::string& kind) override;

  // The engine-API front (front.cpp): wraps the proxy's router; engine is that router without
  // the monitor's hooks.
  proxy::Middleware InitCache(proxy::Handler engine);
  // The hook the proxy of the VM's volume-contents service (at vmPath, reached with dial)
  // consults first: true when it answered the request.
  using Hook = std::function<bool(proxy::ResponseWriter&, proxy::Request&)>;
  Hook InitCacheForVolumeContents(const std::string& vmPath, ipc::DialFunc dial);

  resource& containers() { return *containers_; }
  resource& services() { return *services_; }
  idlemetrics::IdleTime& metrics() { return idleMetrics_; }

  // The two checks, for the trackers and tests.
  void nudge() { check_.again(); }

 private:
  friend class frontHandler;
  // An event stream to the event-stream proxy, else the cache: true when one answered.
  bool answered(proxy::ResponseWriter& w, proxy::Request& r);
  void checkIfIdle(const base::Context& ctx);
  // Whether a container, a service or a timed activity keeps the engine busy (activity.cpp).
  bool busyBesideCalls();
  void checkIfReduced(const base::Context& ctx);
  void timerExpired(uint64_t generation, base::Duration t);
  base::Error reduceVMResources(const base::Context& ctx);
  base::Error increaseVMResources(const base::Context& ctx);
  base::Error pauseVM(const base::Context& ctx);
  base::Error unpauseVM(const base::Context& ctx);
  base::Error stopVM(const base::Context& ctx);
  base::Error startVM(const base::Context& ctx);
  int64_t setVMBalloon(const base::Context& ctx, int64_t target);
  void pushEvent(const std::string& state);
  base::Error resetStateWithEngineAction(const base::Context& ctx, const std::function<base::Error()>& action);
  // With m_ held; the timer to stop goes to the caller, which stops it once m_ is released.
  base::LoopRegistration resetStateUnsafe();
  bool balloonEnabled();
  void fyi(const base::Error& err);
  // Follows the engine until ctx ends, then calls ended; an error when it cannot start.
  base::Error followEngine(const base::Context& ctx, std::function<void()> ended);

  Dependencies deps_;
  std::unique_ptr<ipc::Client> balloon_;
  std::shared_ptr<resource> containers_, services_;
  check check_;
  check reducedCheck_;
  std::map<std::string, int> apisInFlight_;
  struct timedActivity {
    std::string name;
    base::Time runsUntil;
    uint64_t id = 0;
    base::LoopRegistration finishes;
  };
  std::map<std::string, timedActivity> timedActivities_;
  uint64_t timers_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> booted_{false};
  std::atomic<bool> reduced_{false};
  bool idle_ = false;
  base::Time idleSince_{};
  base::LoopRegistration idleTimer_;
  uint64_t idleTimerGeneration_ = 0;
  base::Time busySince_{};
  idlemetrics::IdleTime idleMetrics_;
  int64_t previous_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::shared_ptr<eventsProxy> eventsProxy_;
  std::mutex m_;
  std::mutex reduceM_;
};

}  // namespace norvak::corehost::idle
