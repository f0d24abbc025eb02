// A solve's cache imports and exports: checked, turned into the request's cache options, and
// for a frontend build also handed to the frontend as the "cache-imports" attribute.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "buildengine/api/services/control/control.pb.h"
#include "buildengine/session/content/store.h"

namespace norvak::buildengine::client {

struct SolveOpt;

struct CacheOptionsEntry {
  std::string Type;
  std::map<std::string, std::string> Attrs;
};

struct cacheOptions {
  tavro::craftmill::v1::CacheOptions options;
  // "local:" and the folder, for every local export and every usable local import.
  std::map<std::string, std::shared_ptr<session::content::Store>> contentStores;
  // Local export folders with the tag their index gets after the build.
  std::map<std::string, std::string> storesToUpdate;
  std::map<std::string, std::string> frontendAttrs;
};

// isGateway: the build runs a frontend (named, or a callback), which learns the imports.
base::Result<cacheOptions> parseCacheOptions(const base::Context& ctx, bool isGateway, const SolveOpt& opt);

}  // namespace norvak::buildengine::client
