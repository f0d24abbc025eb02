// The Kubernetes tools: each is one run of `kubectl` found on the search path, on whatever
// cluster its own configuration selects; its output is handed back unread.
#pragma once

#include <optional>
#include <string>

#include "askmate/builtin/result/result.h"

namespace norvak::askmate::builtin::kubernetes {

// The run function of a Kubernetes tool, or none for another name.
std::optional<result::RunFunc> Handler(const std::string& name);

}  // namespace norvak::askmate::builtin::kubernetes
