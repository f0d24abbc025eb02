// What the engines need of the engine API: knowing when it answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/cmd/corehost/internal/engines/engine/engine.h"

namespace norvak::corehost::engines::enginedeps {

// Pings the engine API at host ("unix://PATH") once a second until it answers; no error also
// when ctx ends first. Logs every 30 s that it is still waiting.
base::Error WaitForEngineAPI(const base::Context& ctx, const std::string& host);

// The dependencies as the engines of this machine need them: the engine API's readiness at
// the host given for each mode. The socket forwarder's link to the VM is the direct Unix
// socket in the VM's socket folder, so resetting, closing and resuming it has nothing to do
// and it never reports a failure; there is no command-line context or WSL update to manage.
class Controller : public engine::Dependencies {
 public:
  explicit Controller(std::map<engine::ContainerMode, std::string> hosts) : hosts_(std::move(hosts)) {}

  base::Error Reset(const engine::ContainerMode&) override { return {}; }
  void CloseAllConnections(const engine::ContainerMode&) override {}
  void StartForwardingDials(const engine::ContainerMode&) override {}
  base::Error GracefulShutdown(const base::Context&, const engine::ContainerMode&) override { return {}; }
  // A mode without a host is an error: nothing could ever answer.
  base::Error WaitForNorvakd(const base::Context& ctx, const engine::ContainerMode& mode) override;
  std::shared_ptr<base::Channel<base::Error>> Errors(const engine::ContainerMode& mode) override;
  base::Error SetNorvakContext(const base::Context&, const engine::ContainerMode&, bool) override { return {}; }
  base::Error StartWSLUpdate(const base::Context&, const std::string&) override;

 private:
  std::map<engine::ContainerMode, std::string> hosts_;
  std::mutex m_;
  std::map<engine::ContainerMode, std::shared_ptr<base::Channel<base::Error>>> errors_;
};

}  // namespace norvak::corehost::engines::enginedeps
