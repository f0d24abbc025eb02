// The driver of the build engine built into the container engine: builds reach it by upgrading an
// engine API request to its gRPC protocol, and nothing is created or removed for it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "buildplugin/driver/driver.h"

namespace norvak::buildplugin::driver::norvak {

inline constexpr std::string_view kDriverName = "norvak";

// Registers the factory under "norvak"; once is enough, again changes nothing.
void Init();

// The build engine version embedded in an engine of that version, by the table of known engine
// releases; empty when no row admits it or it is no semantic version.
std::string resolveCraftmillVersion(std::string_view engineVersion);

// Whether the node's command-line context is one of the remote build service.
bool isCadenza(const InitConfig& cfg);

// The driver options of the remote builder in stage mode.
const std::map<std::string, std::string>& builderDriverOptionsStage();

// The configuration of the remote builder named by a context's remote build metadata.
base::Result<InitConfig> cloudBuilderInitConfig(const InitConfig& cfg);

}  // namespace norvak::buildplugin::driver::norvak
