// forgewatch's process logger: one leveled logger writing to standard error, one line per
// entry: "2025-03-21 13:26:59 [I] message" (UTC, no fraction, fields left out). corehost counts
// the lines tagged F or E as errors, so the tags are part of the interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/pkg/logger/logger.h"

namespace norvak::forgewatch::logger {

// The process logger.
const norvak::logger::ComponentLogger& Log();

// Sets the level by name (empty is info; panic, fatal, error, warn or warning, info, debug,
// trace in any case); any other name fails and changes nothing.
base::Error Configure(std::string_view level);

base::Result<norvak::logger::Level> ParseLevel(std::string_view level);

// The line of one entry.
class lineFormatter : public norvak::logger::Formatter {
 public:
  base::Result<std::string> Format(const norvak::logger::Entry& entry) override;
};

// The HTTP server framework's own logger (a recovered panic, an error answer that could not be
// written, the profiling server): key=value lines on standard output,
//   time="2025-03-21 13:26:59" level=error msg="[PANIC RECOVER] ..."
// each value quoted when it holds more than letters, digits and "-._/@^+", the fields after
// the message in key order. Configure sets its level from the program's.
const norvak::logger::ComponentLogger& FrameworkLog();

// The framework logger's level for the program's: warn, info and debug as they are, error for
// panic, and info for fatal, error and trace.
norvak::logger::Level FrameworkLevel(norvak::logger::Level program);

class textFormatter : public norvak::logger::Formatter {
 public:
  base::Result<std::string> Format(const norvak::logger::Entry& entry) override;
};

}  // namespace norvak::forgewatch::logger
