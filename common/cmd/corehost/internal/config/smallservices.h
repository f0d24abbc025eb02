// The small backend services as the assembly hands them to their callers.
#pragma once

#include <memory>

#include "common/cmd/corehost/internal/app/manager.h"
#include "common/cmd/corehost/internal/config/unavailable.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/cmd/corehost/internal/wasm/wasm.h"

namespace norvak::corehost::config {

// Whether WSL must be updated, asked of a new WSL updater with the feature flags of features.
std::shared_ptr<WslUpdateCheck> NewWslUpdateCheck(std::shared_ptr<features::Query> features);

// The settings manager's WebAssembly runtimes, announced through listener.
std::shared_ptr<app::WasmManager> NewWasmManager(std::shared_ptr<wasm::HandleWasmEventListener> listener);

// Registers the collectors of the small services with the process's daily heartbeat.
void RegisterHeartbeatCollectors();

}  // namespace norvak::corehost::config
