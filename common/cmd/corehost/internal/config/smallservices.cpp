#include "common/cmd/corehost/internal/config/smallservices.h"

#include "common/cmd/corehost/internal/analytics/heartbeat/heartbeat.h"
#include "common/cmd/corehost/internal/sys/sys.h"
#include "common/cmd/corehost/internal/workbench/workbench.h"
#include "common/pkg/windows/wslupdate/wslupdate.h"

namespace norvak::corehost::config {
namespace {

// The WSL provisioning's updater, asking the WSL command (and its stand-in here) for its version.
class wslUpdater : public sys::WslUpdater {
 public:
  base::Result<bool> UpdateRequired(const base::Context& ctx, bool useMinimumVersion) override {
    return updater_->UpdateRequired(ctx, useMinimumVersion);
  }

 private:
  std::shared_ptr<windows::wslupdate::WSLUpdater> updater_ = windows::wslupdate::NewWSLUpdater();
};

class wslUpdateCheck : public WslUpdateCheck {
 public:
  explicit wslUpdateCheck(std::shared_ptr<features::Query> features) : features(std::move(features)) {}
  base::Result<bool> UpdateRequired(const base::Context& ctx) override {
    return sys::CheckWslUpdateRequired(ctx, *features,
                                       [] { return std::shared_ptr<sys::WslUpdater>(std::make_shared<wslUpdater>()); });
  }

 private:
  std::shared_ptr<features::Query> features;
};

// The runtimes' own operations take no context: the lifecycle client bounds each call itself.
class wasmManager : public app::WasmManager {
 public:
  explicit wasmManager(std::shared_ptr<wasm::HandleWasmEventListener> listener) : m(std::move(listener)) {}
  base::Error Install(const base::Context&) override { return m.Install(); }
  base::Error Uninstall(const base::Context&) override { return m.Uninstall(); }

 private:
  wasm::Manager m;
};

}  // namespace

std::shared_ptr<WslUpdateCheck> NewWslUpdateCheck(std::shared_ptr<features::Query> features) {
  return std::make_shared<wslUpdateCheck>(std::move(features));
}

std::shared_ptr<app::WasmManager> NewWasmManager(std::shared_ptr<wasm::HandleWasmEventListener> listener) {
  return std::make_shared<wasmManager>(std::move(listener));
}

void RegisterHeartbeatCollectors() {
  analytics::heartbeat::Instance().RegisterCollector("AI", std::make_shared<workbench::heartbeatCollector>());
}

}  // namespace norvak::corehost::config
