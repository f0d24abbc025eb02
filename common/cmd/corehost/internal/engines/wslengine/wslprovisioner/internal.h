// Shared by the provisioner's files.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::corehost::engines::wslengine::wslprovisioner {

inline constexpr const char* kFlagMonoDistro = "WSL2MonoDistroP1";
inline constexpr const char* kFlagMonoDistroMigration = "WSL2MonoDistroMigrationP2_1_1";

const logger::ComponentLogger& log();

// <dir>/disk/norvak_data.vhdx
inline std::string diskPathIn(const std::string& distroDir) { return distroDir + "/disk/norvak_data.vhdx"; }

// fn under a span of its own, ended when fn returns.
template <typename F>
auto withSpan(const base::Context& ctx, std::string name, F fn) {
  auto [sctx, span] = telemetry::NamedSpan(ctx, std::move(name));
  auto out = fn(sctx);
  span.End();
  return out;
}

}  // namespace norvak::corehost::engines::wslengine::wslprovisioner
