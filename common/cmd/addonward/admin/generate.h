// generate: the marketplace folder of a working folder, from the administrator's input list.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "common/cmd/addonward/admin/admin.h"
#include "registry/remote/remote.h"

namespace norvak::addonward::admin {

struct generateOptions {
  std::string ExtensionsFile = "extensions.txt";
  std::string OutputDir = ".";
  std::string ExtensionRepos;
  bool NoDesktopProxy = false;
  // Zero: no deadline.
  base::Duration Timeout{};
  // Where registries are reached.
  registry::remote::Options registry;
  Printer print;
  Printer printOut;
};

// The fetch could not start: the text is printed bare and the process ends with status 1.
extern const base::Error ErrFetchAborted;

// Writes the input list's entries (their tags kept or stripped) as folder/marketplace.json.
base::Result<std::string> generateMarketplaceJsonFile(const std::string& folder, const std::string& input,
                                                      bool keepTags, const Printer& print);
base::Error runGenerate(const generateOptions& o);

}  // namespace norvak::addonward::admin
