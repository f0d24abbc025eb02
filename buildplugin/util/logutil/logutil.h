// Holding a logger's output back while something else draws on the same terminal.
#pragma once

#include <functional>

namespace norvak::logger {
class Logger;
}

namespace norvak::buildplugin::util::logutil {

// From now on the logger's output is held; the returned function writes out what was held, in
// the order written, and lets later writes pass straight through. Each pause wraps the output of
// its moment, so pauses nest.
std::function<void()> Pause(logger::Logger& l);

}  // namespace norvak::buildplugin::util::logutil
