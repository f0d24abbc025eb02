/*
 * Decides once whether tracing is on and writes trace lines to standard error behind a local time
 * stamp.
 */
#include "buildplugin/spdystream/debug.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace norvak::buildplugin::spdystream::detail {

bool DebugEnabled() {
  // A DEBUG that is set but empty counts as off; the first call fixes the answer.
  static const bool enabled = [] {
    const char* v = std::getenv("DEBUG");
    return v != nullptr && *v != '\0';
  }();
  return enabled;
}

void DebugLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace norvak::buildplugin::spdystream::detail
