// What the engines need of the engine API: knowing when it answers.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace norvak::corehost::engines::enginedeps {

// Pings the engine API at host ("unix://PATH") once a second until it answers; no error also
// when ctx ends first. Logs every 30 s that it is still waiting.
base::Error WaitForEngineAPI(const base::Context& ctx, const std::string& host);

}  // namespace norvak::corehost::engines::enginedeps
