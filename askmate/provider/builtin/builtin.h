// The provider of the built-in tools: the tools of the toolboxes enabled when it was
// initialised, run in the working directory.
#pragma once

#include <memory>
#include <string>

#include "askmate/provider/provider.h"

namespace norvak::askmate::provider::builtin {

// cfg is the caller's and is read at each call, not copied.
ProviderPtr New(std::string rootDir, std::shared_ptr<const config::Config> cfg);

}  // namespace norvak::askmate::provider::builtin
