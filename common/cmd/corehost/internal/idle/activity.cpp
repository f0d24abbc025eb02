// What counts as use of the engine: running containers and services, engine-API calls in
// flight and timed activities. Every report nudges the idle check and never waits for it.
#include <set>

#include "base/channel.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "common/cmd/corehost/internal/idle/monitor.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "engineclient/client/client.h"
#include "engineclient/client/events.h"

namespace norvak::corehost::idle {
namespace {

const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("idle"));
  return *log;
}

handlers::idle::ApiCall backendOperation(const char* path) {
  return handlers::idle::ApiCall{"", "", path, "", "Norvak-Backend"};
}

}  // namespace

void resource::Start(const base::Context&, base::Time, const std::string& id) {
  {
    std::lock_guard l(m_);
    IDs_.insert(id);
  }
  i_->nudge();
}

void resource::Stop(const base::Context&, base::Time, const std::string& id) {
  {
    std::lock_guard l(m_);
    IDs_.erase(id);
  }
  i_->nudge();
}

base::Result<std::vector<std::string>> resource::List(const base::Context&) {
  std::lock_guard l(m_);
  return std::vector<std::string>(IDs_.begin(), IDs_.end());
}

size_t resource::Count() {
  std::lock_guard l(m_);
  return IDs_.size();
}

base::Error Monitor::ApiCallStart(const base::Context&, const std::string& method, const std::string& host,
                                  const std::string& path, const std::string& rawQuery, const std::string& userAgent) {
  return ApiCallStart(handlers::idle::ApiCall{method, host, path, rawQuery, userAgent});
}

base::Error Monitor::ApiCallStop(const base::Context&, const std::string& method, const std::string& host,
                                 const std::string& path, const std::string& rawQuery, const std::string& userAgent) {
  return DelAPIInFlight(handlers::idle::ApiCall{method, host, path, rawQuery, userAgent});
}

base::Error Monitor::ApiCallStart(const handlers::idle::ApiCall& call) {
  // A call that starts while the VM is being reduced or restored waits for that to end.
  std::lock_guard action(reduceM_);
  AddAPIInFlight(call);
  return {};
}

// The idle check runs again only when the calls in flight can change the busy or idle state:
// when the first call starts and when the last one ends, and then only while nothing else keeps
// the engine busy (whatever does nudges the check itself when it changes, and that check sees
// the calls as they are then). A check after any other call would only cost a wake-up of the
// pool, two per request on a busy engine pipe. A read the cache answers while the VM is reduced
// is never counted.
bool Monitor::busyBesideCalls() {
  if (containers_->Count() > 0 || services_->Count() > 0) return true;
  std::lock_guard l(m_);
  return !timedActivities_.empty();
}

void Monitor::AddAPIInFlight(const handlers::idle::ApiCall& call) {
  // Reads the cache answers while the VM is reduced never keep it awake.
  if (apicache::Cache::IsCacheable(call.Method, call.UrlPath, call.UrlRawQuery)) return;
  bool first;
  {
    std::lock_guard l(m_);
    first = apisInFlight_.empty();
    apisInFlight_[call.UrlPath + " from " + call.UserAgent]++;
  }
  if (first && !busyBesideCalls()) check_.again();
}

base::Error Monitor::DelAPIInFlight(const handlers::idle::ApiCall& call) {
  bool last;
  {
    std::lock_guard l(m_);
    auto it = apisInFlight_.find(call.UrlPath + " from " + call.UserAgent);
    if (it == apisInFlight_.end()) return {};
    if (--it->second <= 0) apisInFlight_.erase(it);
    last = apisInFlight_.empty();
  }
  if (last && !busyBesideCalls()) check_.again();
  return {};
}

base::Error Monitor::OnTimedActivity(base::Duration duration, const std::string& name) {
  base::LoopRegistration replaced;  // stopped once m_ is released: its callback takes m_
  {
    std::lock_guard l(m_);
    Log().Debugf("timedActivity: name = %s, duration = %v", name, base::FormatDuration(duration));
    auto& a = timedActivities_[name];
    replaced = std::move(a.finishes);
    a.name = name;
    a.runsUntil = base::Now() + duration;
    a.id = ++timers_;
    a.finishes = base::EventLoop::Process().After("idle timed activity", duration, [this, name, id = a.id] {
      base::LoopRegistration self;
      {
        std::lock_guard l(m_);
        auto it = timedActivities_.find(name);
        if (it != timedActivities_.end() && it->second.id == id) {
          self = std::move(it->second.finishes);
          timedActivities_.erase(it);
        }
      }
      check_.again();
    });
  }
  replaced.Reset();
  check_.again();
  return {};
}

base::Error Monitor::Notify(const base::Context&, base::Duration d, const std::string& name) {
  return OnTimedActivity(d, name);
}

base::Error Monitor::OnTimedActivity(const base::Context&, const ::norvak::socketforward::TimedActivity& activity) {
  return OnTimedActivity(activity.Duration, activity.Name);
}

void Monitor::BeforeHeartbeat(const base::Context&) { AddAPIInFlight(backendOperation("heartbeat")); }
void Monitor::AfterHeartbeat(const base::Context&) { DelAPIInFlight(backendOperation("heartbeat")).IgnoreError(); }
void Monitor::BeforeUpdateWasm() { AddAPIInFlight(backendOperation("wasm")); }
void Monitor::AfterUpdateWasm() { DelAPIInFlight(backendOperation("wasm")).IgnoreError(); }
void Monitor::BeforeModifySyncwrightFileShares() { AddAPIInFlight(backendOperation("syncwright-file-shares")); }
void Monitor::AfterModifySyncwrightFileShares() {
  DelAPIInFlight(backendOperation("syncwright-file-shares")).IgnoreError();
}

base::Error Monitor::followEngine(const base::Context& ctx, std::function<void()> ended) {
  auto cli = engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithHost(deps_.engineHost)});
  if (!cli.ok()) return cli.error();
  // The same repair at every reconnection as the ports and routes get.
  auto r = resyncer::NewResyncer(*cli, {resyncer::WithContainers(containers_), resyncer::WithServices(services_)});
  r->Start(ctx, [r, ended = std::move(ended)] { ended(); });
  return {};
}

}  // namespace norvak::corehost::idle
