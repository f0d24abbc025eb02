/*
 * Provides the pattern for FROM lines and a fixed reference time, each computed once on first use.
 */
#include "cli/command/image/tables.h"

#include <time.h>

namespace norvak::cli::command::image {

const base::Regexp& fromImageRegexp() {
  static const auto* re = new base::Regexp(base::Regexp::MustCompile(R"((?i)^[\s]*FROM[ \f\r\t\v]+(?P<image>[^ \f\r\t\v\n#]+))"));
  return *re;
}

int64_t epoch() {
  static const int64_t seconds = [] {
    tm t{};
    // tm_year counts from 1900, so 100 is 2000; tm_mon stays 0, January.
    t.tm_year = 100;
    t.tm_mday = 1;
    // A negative value lets mktime work out whether daylight saving time applies.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
  }();
  return seconds;
}

}  // namespace norvak::cli::command::image
