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

base::Error resource::Start(const base::Context&, base::Time, const std::string& id) {
  {
    std::lock_guard l(m_);
    IDs_.insert(id);
  }
  i_->nudge();
  return {};
}

base::Error resource::Stop(const base::Context&, base::Time, const std::string& id) {
  {
    std::lock_guard l(m_);
    IDs_.erase(id);
  }
  i_->nudge();
  return {};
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

void Monitor::AddAPIInFlight(const handlers::idle::ApiCall& call) {
  // Reads the cache answers while the VM is reduced never keep it awake.
  if (!apicache::Cache::IsCacheable(call.Method, call.UrlPath, call.UrlRawQuery)) {
    std::lock_guard l(m_);
    apisInFlight_[call.UrlPath + " from " + call.UserAgent]++;
  }
  check_.again();
}

base::Error Monitor::DelAPIInFlight(const handlers::idle::ApiCall& call) {
  {
    std::lock_guard l(m_);
    auto it = apisInFlight_.find(call.UrlPath + " from " + call.UserAgent);
    if (it != apisInFlight_.end() && --it->second <= 0) apisInFlight_.erase(it);
  }
  check_.again();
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

namespace {

namespace client = engineclient::client;

// Makes a tracker hold exactly the identifiers listed.
void reconcile(const base::Context& ctx, resource& r, const std::set<std::string>& listed) {
  auto known = r.List(ctx);
  std::set<std::string> have(known->begin(), known->end());
  for (const auto& id : listed) {
    if (!have.contains(id)) r.Start(ctx, base::Now(), id).IgnoreError();
  }
  for (const auto& id : have) {
    if (!listed.contains(id)) r.Stop(ctx, base::Now(), id).IgnoreError();
  }
}

base::Error resync(const base::Context& ctx, client::Client& cli, resource& containers, resource& services) {
  auto list = cli.ContainerList(ctx, engineclient::api::types::container::ListOptions{});
  if (!list.ok()) return list.error().Wrap("listing containers");
  std::set<std::string> running;
  for (const auto& c : *list) running.insert(c.ID);
  reconcile(ctx, containers, running);
  // Only a swarm manager has services; asking any other engine would be a call the cache
  // cannot answer, which would itself wake a reduced VM.
  std::set<std::string> ids;
  auto info = cli.Info(ctx);
  if (info.ok() && info->Swarm.ControlAvailable) {
    auto svcs = cli.ServiceList(ctx, {});
    if (!svcs.ok()) return svcs.error().Wrap("listing services");
    for (const auto& s : *svcs) ids.insert(s.ID);
  }
  reconcile(ctx, services, ids);
  return {};
}

}  // namespace

base::Error Monitor::followEngine(const base::Context& ctx) {
  auto cli = engineapi::NewLinuxRawClientWithOptions({client::WithHost(deps_.engineHost)});
  if (!cli.ok()) return cli.error();
  while (!ctx.IsDone()) {
    auto [evCtx, cancel] = base::WithCancel(ctx);
    client::EventQueues q = client::Events(**cli, evCtx, {});
    // Subscribed before listing: nothing that starts meanwhile is missed.
    base::Error ended = resync(ctx, **cli, *containers_, *services_);
    while (!ended && !ctx.IsDone()) {
      std::optional<engineclient::api::types::events::Message> msg;
      base::Select(ctx, {base::SelectCase::Recv<engineclient::api::types::events::Message>(
                             *q.messages, [&](auto m) { msg = std::move(m); }),
                         base::SelectCase::Recv<base::Error>(*q.errors, [&](std::optional<base::Error> e) {
                           ended = e && *e ? *e : base::ErrEOF;
                         })});
      if (!msg) continue;
      const std::string& id = msg->Actor.ID;
      if (msg->Type == "container" && msg->Action == "start") containers_->Start(ctx, base::Now(), id).IgnoreError();
      if (msg->Type == "container" && msg->Action == "die") containers_->Stop(ctx, base::Now(), id).IgnoreError();
      if (msg->Type == "service" && msg->Action == "create") services_->Start(ctx, base::Now(), id).IgnoreError();
      if (msg->Type == "service" && msg->Action == "remove") services_->Stop(ctx, base::Now(), id).IgnoreError();
      if (msg->Type == "service" && msg->Action == "update") {
        services_->Stop(ctx, base::Now(), id).IgnoreError();
        services_->Start(ctx, base::Now(), id).IgnoreError();
      }
    }
    cancel();
    (void)q.errors->Recv();
    if (ctx.IsDone()) break;
    Log().Debugf("following the engine's events: %v", ended);
    if (ctx.WaitFor(std::chrono::seconds(1))) break;
  }
  return {};
}

}  // namespace norvak::corehost::idle
