// Making or extending a builder instance from the user's options: the name, the driver and the
// node's endpoint are chosen, the instance is saved, and it stays only once its nodes answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "buildplugin/builder/builder.h"

namespace norvak::buildplugin::builder {

struct CreateOpts {
  std::string Name;
  std::string Driver;
  std::string NodeName;
  std::vector<std::string> Platforms;
  std::string CraftmilldFlags;
  std::string CraftmilldConfigFile;
  std::vector<std::string> DriverOpts;
  bool Use = false;
  std::string Endpoint;
  bool Append = false;
};

// Loading the nodes of a created builder has this long to prove that they answer.
inline constexpr base::Duration kCreateLoadTimeout = std::chrono::seconds(20);

// Runs inside the caller's transaction, which it neither opens nor releases.
base::Result<std::shared_ptr<Builder>> Create(const base::Context& ctx, store::Txn& txn, cli::command::Cli& cli,
                                              const CreateOpts& opts);

// Driver options ("k=v,k2=v2" each, with CSV quoting) as one map; none without options.
base::Result<std::optional<std::map<std::string, std::string>>> csvToMap(const std::vector<std::string>& in);
// The engine-daemon flags a node is given: the user's, and the network entitlement the drivers
// that run the engine in a container need when nothing says otherwise.
base::Result<std::vector<std::string>> parseCraftmilldFlags(const std::string& in, const std::string& driver,
                                                            const std::optional<std::map<std::string, std::string>>& driverOpts,
                                                            const std::string& configFile);

}  // namespace norvak::buildplugin::builder
