// Where the installed helper programs are, so that the user interface can run them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/pkg/backend/constants/constants.h"
#include "common/pkg/ipc/server.h"

namespace norvak::corehost::handlers::constants {

// One plug-in candidate of the command-line program, with its own validation failure.
struct PluginCandidate {
  std::string Name;
  std::string Path;
  base::Error Err;
};

// The plug-in candidates of the command-line program's plug-in folders, sorted by name.
using PluginLister = std::function<base::Result<std::vector<PluginCandidate>>(const base::Context&)>;

class Handler : public ipc::Handler {
 public:
  explicit Handler(PluginLister listPlugins) : listPlugins(std::move(listPlugins)) {}

  std::vector<ipc::Route> Routes() override;
  base::Result<backend::constants::Constants> GetConstants(const base::Context& ctx);

  // The program paths; tests put their own in.
  std::function<std::string()> askpassBinary;
  std::function<base::Result<std::string>()> norvakBinary;

 private:
  base::Result<std::string> getNorvakAskmateBinaryPath(const base::Context& ctx);

  PluginLister listPlugins;
};

}  // namespace norvak::corehost::handlers::constants
