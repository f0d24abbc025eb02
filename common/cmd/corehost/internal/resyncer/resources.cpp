#include "common/cmd/corehost/internal/resyncer/resources.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/cmd/corehost/internal/resyncer/log.h"
#include "base/format.h"
#include "base/loop.h"
#include "common/pkg/netutil/address.h"
#include "common/pkg/volume/volume.h"
#include "engineclient/api/types/volume/volume.h"

namespace norvak::corehost::resyncer {
namespace {

namespace container = engineclient::api::types::container;
namespace network = engineclient::api::types::network;

bool validIP(const std::string& text, int family) {
  unsigned char buf[16];
  return !text.empty() && ::inet_pton(family, text.c_str(), buf) == 1;
}

// The engine's records for the walk through a container's volumes.
class engineInspector final : public volume::volumeInspector, public volume::containerInspector {
 public:
  explicit engineInspector(engineclient::client::Client& cli) : cli_(cli) {}
  base::Result<engineclient::api::types::volume::Volume> VolumeInspect(const base::Context& ctx,
                                                                       std::string_view name) override {
    return cli_.VolumeInspect(ctx, name);
  }
  base::Result<container::InspectResponse> ContainerInspect(const base::Context& ctx,
                                                            std::string_view name) override {
    return cli_.ContainerInspect(ctx, name);
  }

 private:
  engineclient::client::Client& cli_;
};

// See ApproveInStep.
class inStepApprover final : public ports::Approver {
 public:
  inStepApprover(std::shared_ptr<ports::Approver> approver, std::shared_ptr<SyncState> sync, base::Duration limit)
      : approver_(std::move(approver)), sync_(std::move(sync)), limit_(limit) {}

  base::Error Approve(const std::vector<ports::Address>& addresses) override {
    // Any port asked for may be one of those: which ports are ours to release is known only once
    // the resync has run (a port being released is no longer listed, but still bound).
    const bool asksForPorts =
        std::any_of(addresses.begin(), addresses.end(), [](const ports::Address& a) { return a.Port != 0; });
    if (asksForPorts && !sync_->InStep()) {
      base::LongWork waiting;  // for the engine's answers to the resync, off the pool's bound
      if (!sync_->WaitInStep(limit_)) {
        Log().Warnf("Resyncer: no resync within %v; the ports are judged as they are", limit_);
      }
    }
    return approver_->Approve(addresses);
  }

 private:
  std::shared_ptr<ports::Approver> approver_;
  std::shared_ptr<SyncState> sync_;
  base::Duration limit_;
};

}  // namespace

std::shared_ptr<ports::Approver> ApproveInStep(std::shared_ptr<ports::Approver> approver,
                                               std::shared_ptr<SyncState> sync, base::Duration limit) {
  return std::make_shared<inStepApprover>(std::move(approver), std::move(sync), limit);
}

ContainerAddresses AddressesOfContainer(const base::Context& ctx, engineclient::client::Client& cli,
                                        const container::InspectResponse& c) {
  ContainerAddresses out;
  if (!c.NetworkSettings || !c.NetworkSettings->Networks) return out;
  for (const auto& [name, endpoint] : *c.NetworkSettings->Networks) {
    if (name == "default" || name == "none" || name.starts_with("container:")) continue;
    auto n = cli.NetworkInspect(ctx, name, {});
    if (!n.ok() || n->Internal || !endpoint) continue;
    if (!out.v4 && validIP(endpoint->IPAddress, AF_INET)) out.v4 = endpoint->IPAddress;
    if (!out.v6 && validIP(endpoint->GlobalIPv6Address, AF_INET6)) out.v6 = endpoint->GlobalIPv6Address;
  }
  return out;
}

base::Result<portResource::forwards> portResource::forwardsOf(const base::Context& ctx, const std::string& id) {
  auto c = cli_->ContainerInspect(ctx, id);
  if (c.ok()) {
    const settings s = settings_();
    auto vm = netutil::AddressParser{s.NetworkType, s.TunnelryCIDR, "", ""}.VMExternalIP();
    if (!vm.ok()) return vm.error();
    ContainerAddresses a = AddressesOfContainer(ctx, *cli_, *c);
    auto list = ports::PortForwardOfContainer(*c, a.v4, a.v6, netutil::String(*vm));
    if (!list.ok()) return list.error();
    return forwards{c->ContainerJSONBase ? c->ContainerJSONBase->Name : "", std::move(*list)};
  }
  auto nodes = cli_->NodeList(ctx, {});
  if (nodes.ok() && !nodes->empty()) {
    auto [s, err] = cli_->ServiceInspectWithRaw(ctx, id, {.InsertDefaults = false});
    if (!err) return forwards{s.record.Spec.Name, ports::PortForwardOfService(s.record, nodes->front())};
  }
  return base::Errorf("portResource unable to inspect container or service ID %s", id);
}

void portResource::Start(const base::Context& ctx, base::Time t, const std::string& id) {
  auto f = forwardsOf(ctx, id);
  if (!f.ok()) {
    Log().Warnf("computing a port forward for %s: %v", id, f.error());
    return;
  }
  if (auto err = exposer_->Add(ctx, t, id, f->name, f->list)) Log().Warnf("opening a port forward for %s: %v", id, err);
}

void portResource::Stop(const base::Context& ctx, base::Time t, const std::string& id) {
  if (auto err = exposer_->Remove(ctx, t, id)) Log().Warnf("removing a port forward for %s: %v", id, err);
}

base::Result<std::pair<std::string, int>> ParseSubnet(const std::string& cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return base::Errorf("invalid CIDR address: %s", cidr);
  std::string ip = cidr.substr(0, slash);
  const bool v4 = validIP(ip, AF_INET);
  if (!v4 && !validIP(ip, AF_INET6)) return base::Errorf("invalid CIDR address: %s", cidr);
  int prefix = -1;
  const char* from = cidr.data() + slash + 1;
  const char* to = cidr.data() + cidr.size();
  auto [end, ec] = std::from_chars(from, to, prefix);
  if (from == to || ec != std::errc() || end != to || prefix < 0 || prefix > (v4 ? 32 : 128))
    return base::Errorf("invalid CIDR address: %s", cidr);
  return std::pair{std::move(ip), prefix};
}

bool networkResource::routed(const network::Inspect& n) {
  for (const auto& cfg : n.IPAM.Config.value_or(std::vector<network::IPAMConfig>{})) {
    auto subnet = ParseSubnet(cfg.Subnet);
    if (subnet.ok() && !router_->HasRouteViaVM(subnet->first, subnet->second)) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> networkResource::List(const base::Context&) {
  std::vector<std::string> ids;
  for (auto it = provisioned_.begin(); it != provisioned_.end();) {
    if (!routed(it->second)) {
      it = provisioned_.erase(it);
      continue;
    }
    ids.push_back(it->first);
    ++it;
  }
  return ids;
}

void networkResource::Start(const base::Context& ctx, base::Time, const std::string& id) {
  auto n = cli_->NetworkInspect(ctx, id, {});
  if (!n.ok()) {
    Log().Warnf("syncing routes for nw %s: inspecting network: %v", id, n.error());
    return;
  }
  if (n->Driver != "bridge" || n->Internal) return;
  for (const auto& cfg : n->IPAM.Config.value_or(std::vector<network::IPAMConfig>{})) {
    auto subnet = ParseSubnet(cfg.Subnet);
    if (!subnet.ok()) {
      Log().Warnf("syncing routes for nw %s: invalid subnet %q: %v", id, cfg.Subnet, subnet.error());
      continue;
    }
    if (auto err = router_->AddRouteViaVM(subnet->first, subnet->second))
      Log().Warnf("syncing routes for nw %s: subnet %s: %v", id, cfg.Subnet, err);
  }
  provisioned_[id] = std::move(*n);
}

void networkResource::Stop(const base::Context&, base::Time, const std::string& id) {
  auto it = provisioned_.find(id);
  if (it == provisioned_.end()) {
    Log().Warnf("syncing routes for nw %s: network not cached in n.provisioned", id);
    return;
  }
  for (const auto& cfg : it->second.IPAM.Config.value_or(std::vector<network::IPAMConfig>{})) {
    auto subnet = ParseSubnet(cfg.Subnet);
    if (!subnet.ok()) {
      Log().Warnf("syncing routes for nw %s: invalid subnet %q: %v", id, cfg.Subnet, subnet.error());
      continue;
    }
    if (auto err = router_->RemoveRoutesViaVM(subnet->first, subnet->second))
      Log().Warnf("syncing routes for nw %s: subnet %s: %v", id, cfg.Subnet, err);
  }
  provisioned_.erase(it);
}

void volumeResource::Start(const base::Context& ctx, base::Time t, const std::string& id) {
  auto c = cli_->ContainerInspect(ctx, id);
  if (!c.ok()) {
    Log().Warnf("volumeResource: cannot inspect container %s", id);
    return;
  }
  engineInspector inspector(*cli_);
  std::vector<volume::Volume> volumes = volume::GetContainerVolumes(inspector, inspector, *c);
  const std::string name = c->ContainerJSONBase ? c->ContainerJSONBase->Name : "";
  // The sharer logs its own failures. It ends with ctx, or a VM gone while corehost stops would
  // hold the shutdown.
  sharer_->Add(ctx, t, id, name, volumes).IgnoreError();
}

void volumeResource::Stop(const base::Context& ctx, base::Time t, const std::string& id) {
  sharer_->Remove(ctx, t, id).IgnoreError();
}

std::shared_ptr<Resyncer> NewBackendResyncer(const BackendParts& parts) {
  std::vector<Option> options = {
      WithContainers(std::make_shared<portResource>(parts.cli, parts.containerPorts, parts.settings)),
      WithServices(std::make_shared<portResource>(parts.cli, parts.servicePorts, parts.settings)),
      WithNetworks(std::make_shared<networkResource>(parts.cli, parts.router)),
  };
  for (const auto& sharer : parts.sharers) {
    options.push_back(
        WithContainers(std::make_shared<volumeResource>("volumes/" + sharer->String(), parts.cli, sharer)));
  }
  if (parts.sync) options.push_back(WithSyncState(parts.sync));
  return NewResyncer(parts.cli, options);
}

}  // namespace norvak::corehost::resyncer
