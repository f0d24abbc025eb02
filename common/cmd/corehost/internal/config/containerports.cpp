#include "common/cmd/corehost/internal/config/containerports.h"

#include "base/loop.h"

#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/ports/manager.h"
#include "common/pkg/services/forward_accept.h"
#include "common/pkg/norvak/norvak.h"
#include "common/pkg/pathcontroller/pathcontroller.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/tunnelrycontrol/multiplex/multiplex.h"
#include "common/pkg/volumesharer/volumesharer.h"
#include "engineclient/client/client.h"

namespace norvak::corehost::config {
namespace {

class networkRouter final : public resyncer::Router {
 public:
  explicit networkRouter(std::shared_ptr<usernet::Network> n) : n_(std::move(n)) {}
  base::Error AddRouteViaVM(const std::string& ip, int prefix) override {
    auto a = usernet::IPAddr::Parse(ip);
    if (!a) return base::Error::New("invalid address " + ip);
    return n_->AddRouteViaVM(*a, prefix);
  }
  base::Error RemoveRoutesViaVM(const std::string& ip, int prefix) override {
    auto a = usernet::IPAddr::Parse(ip);
    if (!a) return base::Error::New("invalid address " + ip);
    return n_->RemoveRoutesViaVM(*a, prefix);
  }
  bool HasRouteViaVM(const std::string& ip, int prefix) override {
    auto a = usernet::IPAddr::Parse(ip);
    std::shared_ptr<usernet::VirtualNetwork> vn = n_->Current();
    if (!a || !vn) return false;
    for (const usernet::Route& r : vn->stack->Routes()) {
      if (r.dst == *a && r.prefix == prefix && r.via) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<usernet::Network> n_;
};

// Nothing in the system distribution serves the WSL machine's own port service: published
// ports open on the host alone, and the control never waits on a service that is not there.
class hostPortsOnly : public tunnelrycontrol::WSLSettingsFetcher {
 public:
  bool IsWSLEnabled() override { return false; }
};

// How long a start waits for that resync: the engine answers the resync's few calls in well under
// a second, and its event stream is tried again every 2 s; past this the resyncer is not coming.
constexpr base::Duration kResyncWait = std::chrono::seconds(20);

}  // namespace

base::Result<std::shared_ptr<resyncer::Resyncer>> NewBackendResyncer(const std::string& engineHost,
                                                                     resyncer::BackendParts parts) {
  auto cli = engineapi::NewLinuxRawClientWithOptions({engineclient::client::WithHost(engineHost)});
  if (!cli.ok()) return cli.error();
  parts.cli = *cli;
  return resyncer::NewBackendResyncer(parts);
}

std::shared_ptr<resyncer::Router> NetworkRouter(std::shared_ptr<usernet::Network> network) {
  return std::make_shared<networkRouter>(std::move(network));
}

PublishedPortsParts NewPublishedPorts(const std::shared_ptr<component::Factory>& factory,
                                      const std::string& engineHost, std::shared_ptr<usernet::Network> network) {
  auto view = component::NewSettings<corehost::ports::settings>(factory);
  auto control = tunnelrycontrol::MakeControl(std::make_shared<hostPortsOnly>());
  // A published port whose target the virtual network routes to goes there directly.
  auto manager = corehost::ports::NewManager(view, control, corehost::ports::NetworkRouting(network));
  PublishedPortsParts parts;
  parts.manager = manager;
  // After the engine's VM has gone, the ports held for its containers are released by the
  // resync that follows the engine's return; a start that comes first waits for it.
  auto sync = std::make_shared<resyncer::SyncState>();
  parts.approver = resyncer::ApproveInStep(exposer::NewApprover(manager), sync, kResyncWait);
  parts.data = [control](const base::Context&) -> ::norvak::services::InitResult {
    // One data connection at a time, served on the accept's worker; none waits for the VM.
    // It comes as a socket, so that its channels and the forwarder's relay of it splice.
    // Every port's stream crosses its one channel, which grants what they need.
    socketforward::SetChannelReadBuffer("tunnelry-data", tunnelrycontrol::multiplex::kDataConnectionWindow);
    auto start = ::norvak::services::ForwardAndAccept("tunnelry-data", [control](const base::Context& ctx) {
      return ::norvak::services::Accepting{
          [control, ctx](std::unique_ptr<netconn::Conn> c) -> base::Error {
            std::shared_ptr<netconn::Conn> conn = std::move(c);
            auto closeAtEnd = base::AfterFuncScoped(ctx, [conn] { conn->Close().IgnoreError(); });
            base::LongWork held;  // as long as the VM's link lasts
            control->ServeDataConn(ctx, conn);
            return {};
          },
          [](const base::Error&) { return base::Error(); }};
    }, socketforward::kSocketPair);
    if (!start.ok()) return {{}, start.error()};
    return {{}, {}, *start};
  };
  auto addresses = component::NewSettings<resyncer::settings>(factory);
  auto sharing = component::NewSettings<pathcontroller::Settings>(factory);
  auto router = NetworkRouter(std::move(network));
  parts.resyncer = [engineHost, manager, addresses, sharing, router,
                    sync](const base::Context&) -> ::norvak::services::InitResult {
    resyncer::BackendParts p;
    p.containerPorts = exposer::NewExposer(manager, "norvak-containers");
    p.servicePorts = exposer::NewExposer(manager, "norvak-services");
    p.settings = [addresses] { return addresses->Get(); };
    p.router = router;
    p.sync = sync;
    p.sharers = volumesharer::NewSharers(
        "", "BackendCMD", [sharing]() -> base::Result<pathcontroller::Settings> { return sharing->Get(); }, false);
    auto r = NewBackendResyncer(engineHost, std::move(p));
    if (!r.ok()) return {{}, r.error()};
    return {{}, {}, [r = *r](const base::Context& ctx, ::norvak::services::FinishFunc finish) {
              r->Start(ctx, [r, finish = std::move(finish)] { finish({}); });
            }};
  };
  return parts;
}

}  // namespace norvak::corehost::config
