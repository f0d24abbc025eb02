#include "common/cmd/corehost/internal/config/containerports.h"

#include <set>

#include "base/channel.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/ports/manager.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/ports/forwards.h"
#include "engineclient/client/client.h"
#include "engineclient/client/events.h"

namespace norvak::corehost::config {
namespace {

namespace client = engineclient::client;
namespace container = engineclient::api::types::container;

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("resyncer");
  return l;
}

std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

class resyncer {
 public:
  resyncer(const ContainerPortsOptions& o, std::shared_ptr<exposer::Exposer> exposer)
      : o_(o), exposer_(std::move(exposer)) {}

  // One pass: what runs gets its ports, what no longer runs loses them.
  base::Error resync(const base::Context& ctx, client::Client& cli) {
    auto list = cli.ContainerList(ctx, container::ListOptions{});
    if (!list.ok()) return list.error().Wrap("listing containers");
    std::set<std::string> running;
    for (const auto& c : *list) running.insert(c.ID);
    std::set<std::string> known = this->known(ctx);
    for (const std::string& id : running) {
      if (!known.contains(id)) add(ctx, cli, id);
    }
    for (const std::string& id : known) {
      if (running.contains(id)) continue;
      if (auto e = exposer_->Remove(ctx, base::Now(), id)) log().Warnf("withdrawing the ports of %s: %v", id, e);
    }
    return {};
  }

  void removeAll(const base::Context& ctx) {
    for (const std::string& id : known(ctx)) {
      if (auto e = exposer_->Remove(ctx, base::Now(), id)) log().Warnf("withdrawing the ports of %s: %v", id, e);
    }
  }

 private:
  std::set<std::string> known(const base::Context& ctx) {
    auto ids = exposer_->List(ctx);
    if (!ids.ok()) {
      log().Warnf("listing the published ports: %v", ids.error());
      return {};
    }
    return {ids->begin(), ids->end()};
  }

  void add(const base::Context& ctx, client::Client& cli, const std::string& id) {
    auto inspected = cli.ContainerInspect(ctx, id);
    if (!inspected.ok()) {
      // Gone between the listing and now: the next event settles it.
      log().Infof("inspecting %s: %v", id, inspected.error());
      return;
    }
    const container::InspectResponse& c = *inspected;
    std::optional<std::string> v4, v6;
    if (c.NetworkSettings) {
      v4 = nonEmpty(c.NetworkSettings->IPAddress);
      v6 = nonEmpty(c.NetworkSettings->GlobalIPv6Address);
    }
    auto forwards = ::norvak::ports::PortForwardOfContainer(c, v4, v6, o_.VMAddress);
    if (!forwards.ok()) {
      if (!base::Is(forwards.error(), ::norvak::ports::ErrSwarmServiceTask))
        log().Warnf("computing the ports of %s: %v", id, forwards.error());
      return;
    }
    const std::string name = c.ContainerJSONBase ? c.ContainerJSONBase->Name : "";
    if (auto e = exposer_->Add(ctx, base::Now(), id, name, *forwards)) {
      log().Warnf("publishing the ports of %s: %v", id, e);
      // Whatever was opened before the failure goes with the rest at the next pass, so a failed
      // removal here is not lost.
      exposer_->Remove(ctx, base::Now(), id).IgnoreError();
    }
  }

  ContainerPortsOptions o_;
  std::shared_ptr<exposer::Exposer> exposer_;
};

// Follows the engine's events until they end or ctx does, resynchronising at each container
// event.
base::Error follow(const base::Context& ctx, resyncer& r, client::Client& cli) {
  auto [evCtx, cancel] = base::WithCancel(ctx);
  client::EventQueues q = client::Events(cli, evCtx, {});
  base::Error ended;
  bool first = true;
  while (!ended && !ctx.IsDone()) {
    if (first) {
      // Subscribed before the first pass: nothing that starts meanwhile is missed.
      first = false;
      if (auto err = r.resync(ctx, cli)) ended = err;
      continue;
    }
    std::optional<engineclient::api::types::events::Message> msg;
    base::Select(ctx, {base::SelectCase::Recv<engineclient::api::types::events::Message>(
                           *q.messages, [&](auto m) { msg = std::move(m); }),
                       base::SelectCase::Recv<base::Error>(*q.errors, [&](std::optional<base::Error> e) {
                         ended = e && *e ? *e : base::ErrEOF;
                       })});
    if (msg && msg->Type == "container") {
      if (auto err = r.resync(ctx, cli)) ended = err;
    }
  }
  cancel();
  // The events task ends once its context has; its error (or the closed queue) says so.
  (void)q.errors->Recv();
  return ended;
}

// Nothing in the system distribution serves the WSL machine's own port service: published
// ports open on the host alone, and the control never waits on a service that is not there.
class hostPortsOnly : public tunnelrycontrol::WSLSettingsFetcher {
 public:
  bool IsWSLEnabled() override { return false; }
};

}  // namespace

base::Error RunContainerPorts(const base::Context& ctx, const ContainerPortsOptions& o,
                              std::shared_ptr<exposer::Exposer> exposer) {
  // The product's own client: engines see who calls, and an engine of an older API is spoken
  // to in its version.
  auto cli = engineapi::NewLinuxRawClientWithOptions({client::WithHost(o.EngineHost)});
  if (!cli.ok()) return cli.error();
  resyncer r(o, std::move(exposer));
  while (!ctx.IsDone()) {
    base::Error err = follow(ctx, r, **cli);
    if (ctx.IsDone()) break;
    log().Debugf("following the engine's events: %v", err);
    if (ctx.WaitFor(o.Retry)) break;
  }
  r.removeAll(base::Context::Background());
  return {};
}

PublishedPortsParts NewPublishedPorts(const std::shared_ptr<component::Factory>& factory,
                                      const std::string& engineHost) {
  auto view = component::NewSettings<corehost::ports::settings>(factory);
  auto control = tunnelrycontrol::MakeControl(std::make_shared<hostPortsOnly>());
  auto manager = corehost::ports::NewManager(view, control, nullptr);
  auto exposer = exposer::NewExposer(manager, kContainerPortsNamespace);
  PublishedPortsParts parts;
  parts.manager = manager;
  parts.approver = exposer::NewApprover(manager);
  parts.data = [control](const base::Context&) -> ::norvak::services::InitResult {
    auto l = ::norvak::socketforward::Listen("tunnelry-data");
    if (!l.ok()) return {{}, l.error()};
    std::shared_ptr<netconn::Listener> listener = std::move(*l);
    return {[control, listener](const base::Context& ctx) {
              control->ListenOnListener(ctx, *listener, "tunnelry-data");
              listener->Close().IgnoreError();
              return base::Error{};
            },
            {}};
  };
  ContainerPortsOptions o;
  o.EngineHost = engineHost;
  parts.resyncer = [o, exposer](const base::Context&) -> ::norvak::services::InitResult {
    return {[o, exposer](const base::Context& ctx) { return RunContainerPorts(ctx, o, exposer); }, {}};
  };
  return parts;
}

}  // namespace norvak::corehost::config
