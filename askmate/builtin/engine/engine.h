// The container-engine tools and the image-analysis tools: each is one run of the engine's
// command-line program `norvak` found on the search path, its output handed back unread.
#pragma once

#include <optional>
#include <string>

#include "askmate/builtin/result/result.h"

namespace norvak::askmate::builtin::engine {

// The run function of an engine or image-analysis tool, or none for another name. build_image
// and the image-analysis tools work in rootDir; the others in our own folder.
std::optional<result::RunFunc> Handler(const std::string& name, const std::string& rootDir);

}  // namespace norvak::askmate::builtin::engine
