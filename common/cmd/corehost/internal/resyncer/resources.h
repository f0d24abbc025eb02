// The registrations the backend's resyncer keeps in step: the published ports of containers and
// services, the routes into the VM of the engine's bridge networks, and the volume shares of
// running containers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/cmd/corehost/internal/resyncer/resyncer.h"
#include "common/cmd/corehost/internal/resyncer/resyncer_settings.h"
#include "common/pkg/exposer/exposer.h"
#include "common/pkg/ports/forwards.h"
#include "common/pkg/volumesharer/volumesharer.h"
#include "engineclient/api/types/network/network.h"

namespace norvak::corehost::resyncer {

// Where the VM's address comes from: the current settings.
using SettingsFunc = std::function<settings()>;

// Registers the forwards of a container's or a swarm service's published ports.
class portResource final : public Resource {
 public:
  portResource(engineclient::client::ClientPtr cli, std::shared_ptr<exposer::Exposer> exposer, SettingsFunc settings)
      : cli_(std::move(cli)), exposer_(std::move(exposer)), settings_(std::move(settings)) {}
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override { return exposer_->List(ctx); }
  std::string Name() const override { return "ports"; }
  void Start(const base::Context& ctx, base::Time t, const std::string& id) override;
  void Stop(const base::Context& ctx, base::Time t, const std::string& id) override;

 private:
  struct forwards {
    std::string name;
    std::vector<ports::PortForward> list;
  };
  // The engine calls end with ctx: an engine that stops answering while corehost stops must
  // not hold the resync, and with it the whole shutdown, for ever.
  base::Result<forwards> forwardsOf(const base::Context& ctx, const std::string& id);
  engineclient::client::ClientPtr cli_;
  std::shared_ptr<exposer::Exposer> exposer_;
  SettingsFunc settings_;
};

// A container's own IPv4 and global IPv6 address, from the first non-internal networks it is
// attached to that have them.
struct ContainerAddresses {
  std::optional<std::string> v4, v6;
};
ContainerAddresses AddressesOfContainer(const base::Context& ctx, engineclient::client::Client& cli,
                                        const engineclient::api::types::container::InspectResponse& c);

// The virtual network's routes to subnets through the VM; ip is an address of either family.
class Router {
 public:
  virtual ~Router() = default;
  virtual base::Error AddRouteViaVM(const std::string& ip, int prefix) = 0;
  virtual base::Error RemoveRoutesViaVM(const std::string& ip, int prefix) = 0;
  // Whether the VM's network has that route through the VM now.
  virtual bool HasRouteViaVM(const std::string& ip, int prefix) = 0;
};

// Routes the subnets of the engine's bridge networks into the VM. A network counts as
// registered only while its routes are in place: a VM that starts again brings a virtual network
// without them, and the resync that follows routes the network anew.
class networkResource final : public Resource {
 public:
  networkResource(engineclient::client::ClientPtr cli, std::shared_ptr<Router> router)
      : cli_(std::move(cli)), router_(std::move(router)) {}
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override;
  std::string Name() const override { return "networks"; }
  void Start(const base::Context& ctx, base::Time t, const std::string& id) override;
  void Stop(const base::Context& ctx, base::Time t, const std::string& id) override;

 private:
  engineclient::client::ClientPtr cli_;
  bool routed(const engineclient::api::types::network::Inspect& n);
  std::shared_ptr<Router> router_;
  // Only the resyncer's task touches it.
  std::map<std::string, engineclient::api::types::network::Inspect> provisioned_;
};

// Shares a running container's volumes through one volume sharer.
class volumeResource final : public Resource {
 public:
  volumeResource(std::string name, engineclient::client::ClientPtr cli,
                 std::shared_ptr<volumesharer::VolumeSharer> sharer)
      : name_(std::move(name)), cli_(std::move(cli)), sharer_(std::move(sharer)) {}
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override { return sharer_->List(ctx); }
  std::string Name() const override { return name_; }
  void Start(const base::Context& ctx, base::Time t, const std::string& id) override;
  void Stop(const base::Context& ctx, base::Time t, const std::string& id) override;

 private:
  std::string name_;
  engineclient::client::ClientPtr cli_;
  std::shared_ptr<volumesharer::VolumeSharer> sharer_;
};

// A subnet text as an address and a prefix length; an error when it is not one.
base::Result<std::pair<std::string, int>> ParseSubnet(const std::string& cidr);

// The engine API proxy's check of a starting container's host ports, once the registrations are
// in step: a port this process still holds for a container of an engine that has gone is released
// by the resync that follows the engine's return, so a start that asks for host ports while the
// registrations are not in step waits for that resync (up to `limit`) rather than finding a port
// taken by what is no longer there.
std::shared_ptr<ports::Approver> ApproveInStep(std::shared_ptr<ports::Approver> approver,
                                               std::shared_ptr<SyncState> sync, base::Duration limit);

// The backend's resyncer: container ports, service ports, bridge-network routes, then a volume
// resource "volumes/<name>" for each sharer, in that order.
struct BackendParts {
  engineclient::client::ClientPtr cli;
  // Over the port manager, in the namespaces "norvak-containers" and "norvak-services".
  std::shared_ptr<exposer::Exposer> containerPorts, servicePorts;
  SettingsFunc settings;
  std::shared_ptr<Router> router;
  std::vector<std::shared_ptr<volumesharer::VolumeSharer>> sharers;
  // Told when the registrations may be stale and when they are in step again; may be null.
  std::shared_ptr<SyncState> sync;
};
std::shared_ptr<Resyncer> NewBackendResyncer(const BackendParts& parts);

}  // namespace norvak::corehost::resyncer
