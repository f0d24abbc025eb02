// What the command line's container commands set up when a program starts: the options each
// built-in logging driver accepts, the capability names, and the patterns and filters their flags
// are checked with.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/regex.h"

namespace norvak::cli::command::container {

// Logging driver -> the names of the options it accepts.
const std::map<std::string, std::vector<std::string>>& logDriverOptions();
// Built once, on first use: "ALL" and "CAP_" with each capability's upper-case name.
const std::vector<std::string>& allLinuxCapabilities();
const std::vector<std::string>& builtInLogDrivers();
// Every driver's options, each once.
const std::vector<std::string>& allLogDriverOptions();

const base::Regexp& localhostIPRegexp();
const base::Regexp& deviceCgroupRuleRegexp();
const std::set<std::string>& acceptedStatsFilters();

namespace capability {
// The Linux kernel's capability numbers.
using Cap = int;
inline constexpr Cap kLast = 40;
// The capability's lower-case name ("chown" for 0), "unknown" for a number the kernel has none for.
std::string String(Cap c);
}  // namespace capability

}  // namespace norvak::cli::command::container
