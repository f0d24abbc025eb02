// A writer that puts the current time in front of every line, for the captured output of
// child programs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/pkg/logger/writer.h"

namespace norvak::logger {

// Returns a writer whose lines reach target as "[<UTC time, nine fraction digits>] <line>\n".
// Lines longer than 4096 bytes are cut into pieces of at most 4096 bytes, each stamped on
// its own. The whole lines of a write are stamped and written to target before it returns (a
// last piece without its line feed when the writer is destroyed); once target fails, writes
// fail.
std::shared_ptr<Writer> TimestampWriter(std::shared_ptr<Writer> target);

// A writer whose lines, cut the same way, go to onLine in order, on a worker of the event
// loop's pool named `name` (a literal) while there is something to hand on: an idle writer holds
// no thread. When onLine returns false later writes fail; the writer's destruction hands on what
// is left.
std::shared_ptr<Writer> NewLineWriter(const char* name, std::function<bool(std::string_view)> onLine);

}  // namespace norvak::logger
