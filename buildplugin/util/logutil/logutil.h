// Holding a logger's output back while something else draws on the same terminal.
#pragma once

#include <functional>
#include <memory>

namespace norvak::logger {
class Logger;
}

namespace norvak::buildplugin::util::logutil {

// From now on the logger's output is held; the returned function writes out what was held, in
// the order written, and lets later writes pass straight through. Each pause wraps the output of
// its moment, so pauses nest. A resumed pause whose writer is still the logger's output puts the
// output it wrapped back, so that a long-lived process's output does not grow a layer a pause.
std::function<void()> Pause(const std::shared_ptr<logger::Logger>& l);

}  // namespace norvak::buildplugin::util::logutil
