// The one owner of published host ports: each forward goes either to the default
// implementation (a host listener carried to the VM) or, in the user-space network mode, to
// the virtual network when it can route the forward's inner address itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/component/settings.h"
#include "common/cmd/corehost/internal/ports/ports_settings.h"
#include "common/cmd/corehost/internal/usernet/network.h"
#include "common/pkg/exposer/exposer.h"
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"
#include "common/pkg/tunnelrycontrol/control.h"

namespace norvak::corehost::ports {

using Record = backend::ports::PortForward;

class directRoutingForwarder : public tunnelry::Implementation {
 public:
  virtual bool HasRouteTo(const std::string& ip) = 0;
};

// The virtual network as the direct-routing implementation.
std::shared_ptr<directRoutingForwarder> NetworkRouting(std::shared_ptr<usernet::Network> network);

class Manager : public tunnelry::Implementation, public exposer::PortManager {
 public:
  Manager(std::shared_ptr<tunnelry::Implementation> tunnelry, std::shared_ptr<directRoutingForwarder> usernet,
          std::shared_ptr<component::Settings<settings>> settings)
      : portForwardViaTunnelry(std::move(tunnelry)),
        portForwardViaUsernet(std::move(usernet)),
        settings_(std::move(settings)) {}

  base::Error DumpState(const base::Context& ctx, logger::Writer& w) override;
  // The implementation's error comes back unchanged (an ExposeError stays one).
  base::Error Expose(const base::Context& ctx, const Record& f) override;
  base::Error ExposeVolatile(const base::Context& ctx, const Record& f) override;
  base::Error FlushVolatile(const base::Context& ctx) override;
  base::Result<std::vector<Record>> ListExposed(const base::Context& ctx) override;
  // Both implementations are asked: which one holds a forward is not remembered.
  base::Error Unexpose(const base::Context& ctx, const Record& f) override;

  // True when the forward goes to the virtual network.
  bool routesDirectly(const Record& f);

 private:
  tunnelry::Implementation& getImplementationForPort(const Record& f);

  std::shared_ptr<tunnelry::Implementation> portForwardViaTunnelry;
  std::shared_ptr<directRoutingForwarder> portForwardViaUsernet;
  std::shared_ptr<component::Settings<settings>> settings_;
  std::mutex volatile_m_;
  std::map<std::string, Record> volatile_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<component::Settings<settings>> view,
                                    std::shared_ptr<tunnelry::Implementation> tunnelry,
                                    std::shared_ptr<directRoutingForwarder> usernet);

class WSLSettingsFetcher : public tunnelrycontrol::WSLSettingsFetcher {
 public:
  explicit WSLSettingsFetcher(std::shared_ptr<component::Settings<settings>> view) : settings_(std::move(view)) {}
  bool IsWSLEnabled() override { return settings_->Get().WslEngineEnabled; }

 private:
  std::shared_ptr<component::Settings<settings>> settings_;
};

}  // namespace norvak::corehost::ports
