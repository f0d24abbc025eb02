#include "forgewatch/buildmanager/listener.h"

#include <grpcpp/grpcpp.h>

#include <random>
#include <set>

#include "base/json.h"
#include "buildengine/api/services/control/client.h"
#include "buildengine/util/grpccall/grpccall.h"
#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "forgewatch/errdefs/errdefs.h"
#include "forgewatch/logger/logger.h"

namespace norvak::forgewatch::buildmanager {

using logger::Log;
namespace v1 = tavro::craftmill::v1;

namespace {

base::Time timeOf(const google::protobuf::Timestamp& t) {
  return base::FromUnixNano(t.seconds() * 1000000000LL + t.nanos());
}

// Waits d unless ctx ends first; false when it did.
bool sleepFor(const base::Context& ctx, std::chrono::milliseconds d) {
  (void)ctx.WaitFor(d);
  return !ctx.IsDone();
}

}  // namespace

bool applyStatus(stepGroups& groups, const v1::StatusResponse& msg) {
  bool changed = false;
  for (const auto& v : msg.vertexes()) {
    const std::string key = v.has_progressgroup() && !v.progressgroup().id().empty() ? v.progressgroup().id() : v.digest();
    auto& group = groups[key];
    auto it = group.find(v.digest());
    if (it == group.end()) {
      group[v.digest()] = vtxInfo{v, 0};
      changed = true;
      continue;
    }
    vtxInfo& info = it->second;
    if (info.last.has_started() || v.has_started() || info.last.has_completed() || v.has_completed()) changed = true;
    if (info.last.has_completed() && !v.has_completed()) {
      // Started again: the earlier run's time counts towards the step's duration.
      info.duration += base::UnixNano(timeOf(info.last.completed())) - base::UnixNano(timeOf(info.last.started()));
    }
    info.last = v;
  }
  return changed;
}

ActiveState summarize(const stepGroups& groups) {
  ActiveState s;
  s.StepsTotal = static_cast<int>(groups.size());
  for (const auto& [key, vs] : groups) {
    bool cached = true, complete = true, started = false;
    std::optional<base::Time> earliest;
    int64_t duration = 0;
    std::string name;
    for (const auto& [d, info] : vs) {
      cached = cached && info.last.cached();
      complete = complete && info.last.has_completed();
      if (info.last.has_started()) {
        started = true;
        const base::Time t = timeOf(info.last.started());
        if (!earliest || t < *earliest) earliest = t;
      }
      if (info.duration > 0) duration += info.duration;
      name = info.last.has_progressgroup() && !info.last.progressgroup().id().empty() ? info.last.progressgroup().name()
                                                                                       : info.last.name();
    }
    if (cached) s.StepsCached++;
    if (complete) s.StepsComplete++;
    if (started && !complete) s.Vertexes[key] = VertexInfo{name, earliest, duration};
  }
  return s;
}

statusProcessor::statusProcessor(base::TaskGroup& tasks, const base::Context& parent,
                                 std::function<void(const ActiveState&)> update, buildermanager::BuildClient client,
                                 std::string ref, std::string where) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  tasks.Go("build status", [ctx = ctx_, update = std::move(update), client = std::move(client), ref = std::move(ref),
                            where = std::move(where)](const base::Context&) {
    auto cc = buildengine::api::services::control::NewControlClient(client->conn());
    buildengine::util::grpccall::callContext call(ctx);
    v1::StatusRequest req;
    req.set_ref(ref);
    auto stream = cc->Status(call.get(), req);
    if (!stream) return;
    stepGroups groups;
    v1::StatusResponse msg;
    while (stream->Read(&msg)) {
      if (applyStatus(groups, msg)) update(summarize(groups));
    }
    base::Error err = buildengine::util::grpcerrors::FromStatus(stream->Finish());
    if (err && !ctx.IsDone()) {
      base::Error wrapped = err.Wrap("error receiving status event " + where + "/" + ref);
      Log().Errorf("%v", wrapped);
    }
  });
}

void Manager::listener::loop() {
  using clock = std::chrono::steady_clock;
  const std::chrono::milliseconds first{100}, ceiling{600000};
  std::mt19937_64 rng(std::random_device{}());
  auto lastReset = clock::now();
  double interval = static_cast<double>(first.count());
  for (;;) {
    base::Error err = run();
    if (ctx.IsDone()) return;
    const auto elapsed = clock::now() - lastReset;
    if (elapsed > std::chrono::seconds(15) && buildengine::util::grpcerrors::Code(err) == grpc::StatusCode::UNAVAILABLE) {
      Log().Errorf("%v", err.Wrap("reset build history listener for " + builder.Name + "/" + node.Name));
      {
        std::lock_guard l(manager->mu_);
        manager->deleteNodeListener(builder.Name, node.Name);
      }
      // The node gets a new listener from the reload's event once it is back.
      (void)base::Context::Background().WaitFor(std::chrono::seconds(10));
      manager->opt_.BuilderManager->ScheduleReload();
      return;
    }
    if (elapsed > std::chrono::seconds(60)) {
      if (err) {
        Log().Errorf("%v", err.Wrap("build history listener for " + builder.Name + "/" + node.Name +
                                    " failed after 1 minute, reset backoff"));
      }
      interval = static_cast<double>(first.count());
      lastReset = clock::now();
    }
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(interval * jitter(rng)));
    interval = std::min(interval * 1.5, static_cast<double>(ceiling.count()));
    if (!sleepFor(ctx, wait)) return;
  }
}

base::Error Manager::listener::run() {
  {
    std::lock_guard l(manager->mu_);
    resetEvents();
  }
  auto cc = buildengine::api::services::control::NewControlClient(client->conn());
  buildengine::util::grpccall::callContext call(ctx);
  v1::BuildHistoryRequest req;
  auto stream = cc->ListenBuildHistory(call.get(), req);
  if (!stream) return base::Error::New("build history stream not opened");
  Log().Infof("starting listener for %s/%s", builder.Name, node.Name);
  v1::BuildHistoryEvent ev;
  while (stream->Read(&ev)) {
    std::lock_guard l(manager->mu_);
    update(ev);
  }
  base::Error err = buildengine::util::grpcerrors::FromStatus(stream->Finish());
  if (ctx.IsDone()) return ctx.Err();
  if (err) Log().Errorf("%v", err.Wrap("error receiving build history event " + builder.Name + "/" + node.Name));
  return err;
}

void Manager::listener::update(const v1::BuildHistoryEvent& ev) {
  const std::string origRef = ev.record().ref();
  std::optional<LocalState> ls;
  if (auto got = manager->readLocalState(builder.Name, node.Name, origRef); got.ok()) ls = *got;
  const std::string qref =
      (ls ? ls->BuilderName + "/" + ls->NodeName : builder.Name + "/" + node.Name) + "/" + origRef;
  auto rec = std::make_shared<BuildHistoryRecord>(ev.record());
  rec->set_ref(qref);
  minimizeHistoryRecord(*rec);
  auto out = std::make_shared<BuildEvent>();
  out->Type = "update";
  out->Record = rec;
  bool send = false;
  if (ev.type() == v1::DELETED) {
    auto it = events.find(qref);
    if (it == events.end()) return;
    if (it->second.status) it->second.status->Close();
    events.erase(it);
    out->Type = "delete";
    manager->publish(out);
    return;
  }
  auto it = events.find(qref);
  if (it == events.end()) {
    buildRef b;
    b.defaultPlatform = defaultPlatform;
    b.localState = ls;
    it = events.emplace(qref, std::move(b)).first;
    send = !rec->has_completedat();
  } else {
    send = true;
  }
  buildRef& b = it->second;
  b.record = rec;
  const Attrs attrs = attrsOf(*rec);
  b.identity = buildIdentity(attrs, b.localState ? &*b.localState : nullptr);
  b.name = buildName(attrs, b.localState ? &*b.localState : nullptr);
  b.builder = builder;
  if (rec->has_completedat()) {
    if (b.status) b.status->Close();
    b.status.reset();
    b.activeState.reset();
  } else if (!b.status) {
    std::weak_ptr<listener> self = weak_from_this();
    b.status = std::make_shared<statusProcessor>(
        manager->tasks_, ctx,
        [self, origRef](const ActiveState& s) {
          if (auto l = self.lock()) l->updateActivity(origRef, s);
        },
        client, origRef, builder.Name + "/" + node.Name);
  }
  out->ActiveState = b.activeState;
  out->LocalState = b.localState;
  out->DefaultPlatform = b.defaultPlatform;
  out->Name = b.name;
  out->Builder = b.builder;
  out->Identity = b.identity;
  if (!send) return;
  // Steps the engine makes for itself (one step, nothing the user named) are not shown.
  bool internal;
  if (out->ActiveState) {
    internal = out->ActiveState->StepsTotal == 1 && !hasKeptAttrs(*rec);
  } else if (!rec->has_completedat()) {
    internal = !hasKeptAttrs(*rec);
  } else {
    internal = (rec->numtotalsteps() == 0 && !rec->has_error()) || (rec->numtotalsteps() == 1 && !hasKeptAttrs(*rec));
  }
  if (internal) {
    Log().Debugf("skip internal history event %s", qref);
    return;
  }
  manager->publish(out);
}

void Manager::listener::updateActivity(const std::string& ref, const ActiveState& s) {
  std::lock_guard l(manager->mu_);
  auto it = events.find(builder.Name + "/" + node.Name + "/" + ref);
  if (it == events.end()) return;
  buildRef& b = it->second;
  b.activeState = s;
  auto out = std::make_shared<BuildEvent>(
      BuildEvent{"update", b.record, b.activeState, b.localState, b.defaultPlatform, b.name, b.builder, b.identity});
  manager->publish(out);
}

void Manager::listener::resetEvents() {
  for (auto& [ref, b] : events) {
    if (b.record->has_completedat()) continue;
    if (b.status) b.status->Close();
    manager->publish(std::make_shared<BuildEvent>(
        BuildEvent{"delete", b.record, std::nullopt, b.localState, b.defaultPlatform, b.name, b.builder, b.identity}));
  }
  events.clear();
}

base::Error Manager::listener::Close() {
  resetEvents();
  cancel();
  if (!release) return {};
  auto r = std::move(release);
  release = nullptr;
  return r();
}

}  // namespace norvak::forgewatch::buildmanager
