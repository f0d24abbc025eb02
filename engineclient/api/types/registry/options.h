// Options of the registry-facing image operations.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "engineclient/api/types/filters/filters.h"

namespace norvak::engineclient::api::types::registry {

// Asks the caller for fresh encoded credentials after the engine answered "unauthorized".
using RequestAuthConfig = std::function<base::Result<std::string>(const base::Context& ctx)>;

struct SearchOptions {
  std::string RegistryAuth;
  RequestAuthConfig PrivilegeFunc;  // may be empty
  filters::Args Filters;
  int Limit = 0;
};

}  // namespace norvak::engineclient::api::types::registry
