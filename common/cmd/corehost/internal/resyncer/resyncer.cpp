#include "common/cmd/corehost/internal/resyncer/resyncer.h"

#include <optional>

#include "base/channel.h"
#include "common/cmd/corehost/internal/resyncer/log.h"
#include "engineclient/api/types/system/info.h"
#include "engineclient/client/events.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::corehost::resyncer {
namespace {

namespace events = engineclient::api::types::events;

constexpr base::Duration kRetry = std::chrono::seconds(2);

}  // namespace

Option WithContainers(std::shared_ptr<Resource> r) {
  return [r = std::move(r)](Resyncer& s) { s.containers_.push_back(r); };
}
Option WithServices(std::shared_ptr<Resource> r) {
  return [r = std::move(r)](Resyncer& s) { s.services_.push_back(r); };
}
Option WithNetworks(std::shared_ptr<Resource> r) {
  return [r = std::move(r)](Resyncer& s) { s.networks_.push_back(r); };
}

std::shared_ptr<Resyncer> NewResyncer(engineclient::client::ClientPtr cli, const std::vector<Option>& options) {
  auto r = std::make_shared<Resyncer>(std::move(cli));
  for (const Option& o : options) o(*r);
  return r;
}

base::Error ResyncResource(const base::Context& ctx, base::Time t, Resource& r, const std::set<std::string>& running) {
  auto listed = r.List(ctx);
  if (!listed.ok()) return listed.error().Wrap("cannot get resource state");
  const std::set<std::string> registered(listed->begin(), listed->end());
  for (const std::string& id : registered) {
    if (running.contains(id)) continue;
    Log().Infof("Resyncer: de-registering possibly-leaked resource %s", id);
    r.Stop(ctx, t, id);
  }
  for (const std::string& id : running) {
    if (registered.contains(id)) continue;
    Log().Infof("Resyncer: re-registering possibly-missed resource %s", id);
    r.Start(ctx, t, id);
  }
  return {};
}

base::Error Resyncer::Run(const base::Context& ctx) {
  while (!ctx.IsDone()) {
    base::Error err = connect(ctx);
    if (ctx.IsDone()) break;
    if (err) {
      Log().Warnf("Resyncer: while watching norvak events: %v", err);
      if (ctx.WaitFor(kRetry)) break;
    }
  }
  cancel_();
  return {};
}

base::Error Resyncer::connect(const base::Context& ctx) {
  while (true) {
    cancel_();
    auto [conn, cancel] = base::WithCancel(ctx);
    cancel_ = cancel;
    // Subscribed before the resync: nothing that happens meanwhile is missed.
    engineclient::client::EventQueues q = engineclient::client::Events(*eventSource_, conn, {});
    base::Error err = resync(conn);
    if (!err) {
      err = watch(ctx, q);
      cancel();
      (void)q.errors->Recv();
      return err;
    }
    const bool ended = conn.WaitFor(kRetry);
    // The stream's task ends with its context; its last word is not needed.
    cancel();
    (void)q.errors->Recv();
    if (ended) return {};
  }
}

base::Error Resyncer::resync(const base::Context& ctx) {
  const base::Time now = base::Now();
  auto list = cli_->ContainerList(ctx, {});
  if (!list.ok()) return list.error().Wrap("cannot get container list");
  std::set<std::string> running;
  for (const auto& c : *list) running.insert(c.ID);
  for (auto& r : containers_) {
    if (auto err = ResyncResource(ctx, now, *r, running)) return err;
  }

  auto services = runningServices(ctx);
  if (!services.ok()) return services.error();
  for (auto& r : services_) {
    if (auto err = ResyncResource(ctx, now, *r, *services)) return err;
  }

  auto networks = cli_->NetworkList(ctx, {});
  if (!networks.ok()) return networks.error();
  std::set<std::string> bridges;
  for (const auto& n : *networks) {
    if (n.Driver == "bridge" && !n.Internal) bridges.insert(n.ID);
  }
  for (auto& r : networks_) {
    if (auto err = ResyncResource(ctx, now, *r, bridges)) return err;
  }
  return {};
}

base::Result<std::set<std::string>> Resyncer::runningServices(const base::Context& ctx) {
  auto info = cli_->Info(ctx);
  if (info.ok() && info->Swarm.Nodes == 0) return std::set<std::string>{};
  auto list = cli_->ServiceList(ctx, {});
  if (!list.ok()) {
    // A node that is not a manager has no services to tell of.
    if (engineclient::errdefs::IsUnavailable(list.error())) return std::set<std::string>{};
    return list.error().Wrap("cannot get service list");
  }
  std::set<std::string> ids;
  for (const auto& s : *list) ids.insert(s.ID);
  return ids;
}

base::Error Resyncer::watch(const base::Context& ctx, const engineclient::client::EventQueues& q) {
  while (true) {
    std::optional<events::Message> msg;
    base::Error ended;
    bool gotError = false;
    base::Select(ctx, {base::SelectCase::Recv<events::Message>(*q.messages, [&](auto m) { msg = std::move(m); }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](std::optional<base::Error> e) {
                         gotError = true;
                         ended = e && *e ? *e : base::ErrEOF;
                       })});
    if (gotError) return ended;
    if (ctx.IsDone()) return {};
    if (msg) handle(ctx, *msg);
  }
}

void Resyncer::handle(const base::Context& ctx, const events::Message& m) {
  const std::string& id = m.Actor.ID;
  const base::Time t =
      m.TimeNano ? base::FromUnixNano(m.TimeNano) : base::FromUnixNano(m.Time * int64_t{1000000000});
  auto each = [&](Resources& group, const char* line, bool stop, bool start) {
    for (auto& r : group) {
      Log().Debugf(line, r->Name(), id);
      if (stop) r->Stop(ctx, t, id);
      if (start) r->Start(ctx, t, id);
    }
  };
  if (m.Type == "network") {
    if (m.Action == "create") each(networks_, "Resyncer %s: registering network resource %s", false, true);
    if (m.Action == "remove" || m.Action == "destroy")
      each(networks_, "Resyncer %s: de-registering network resource %s", true, false);
  } else if (m.Type == "service") {
    if (m.Action == "create") each(services_, "Resyncer %s: registering service resource %s", false, true);
    if (m.Action == "remove") each(services_, "Resyncer %s: de-registering service resource %s", true, false);
    if (m.Action == "update") each(services_, "Resyncer %s: re-registering service resource %s", true, true);
  } else if (m.Type == "container") {
    if (m.Action == "start") each(containers_, "Resyncer %s: registering resource %s", false, true);
    if (m.Action == "die") each(containers_, "Resyncer %s: de-registering resource %s", true, false);
  }
}

}  // namespace norvak::corehost::resyncer
