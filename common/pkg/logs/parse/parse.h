// Reading back log lines written by other programs, so that a copier can write them again
// as entries of its own log.
//
// Recognised: the system's own file line ("[<RFC 3339 time>][<source>][W] message"), the
// numbered line ("(12) - <time>: message") and the structured logger's key=value text
// ("time=\"...\" level=warning msg=\"...\""). Any other line is kept whole, with the
// caller's time and source.
#pragma once

#include <string>
#include <string_view>

#include "base/regex.h"
#include "base/result.h"
#include "base/time.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/logs/colors/colors.h"

namespace norvak::logs::parse {

struct LogLine {
  base::Time time;
  logger::Level level = logger::Level::Info;  // only Error, Warn or Info
  std::string source;
  std::string message;
};

// Holds only compiled patterns: safe to share between threads.
class Parser {
 public:
  // Never fails.
  LogLine ParseLogLine(base::Time fallbackTime, std::string_view fallbackSource, std::string_view line) const;

 private:
  friend Parser NewLogsParser();
  friend Parser NewPatternOnlyParser();
  Parser();

  struct Parsed {
    base::Time time;
    std::string source;
    std::string message;
  };
  Parsed parseAllFormats(base::Time fallbackTime, std::string_view fallbackSource, std::string_view line) const;
  base::Result<Parsed> parseLogLine1(std::string_view fallbackSource, std::string_view line) const;
  base::Result<Parsed> parseLogLine1ByPattern(std::string_view fallbackSource, std::string_view line) const;
  // The time, source and message groups of a line in the system's own form.
  base::Result<Parsed> ownForm(std::string_view fallbackSource, std::string_view time, std::string_view source,
                               std::string_view message) const;
  base::Result<Parsed> parseLogLine2(std::string_view fallbackSource, std::string_view line) const;
  base::Result<Parsed> parseLogLine3(std::string_view fallbackSource, std::string_view line) const;

  colors::Stripper colorsStripper;
  base::Regexp format1;
  base::Regexp format2;
  base::Regexp format3;
  bool byPattern_ = false;  // every line through the patterns, none through the plain scans
};

Parser NewLogsParser();
// The same parser reading every line through its patterns alone: what the plain scans of
// NewLogsParser's are checked against.
Parser NewPatternOnlyParser();

}  // namespace norvak::logs::parse
