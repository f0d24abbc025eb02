// Log lines written by other programs, read back by the log copier: each line as the patterns
// alone read it, which the parser's plain scans must match.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pkg/logs/parse/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::logs::parse;
  static const Parser parser = NewLogsParser();
  static const Parser patterns = NewPatternOnlyParser();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const norvak::base::Time fallback = norvak::base::FromUnixNano(1700000000000000000);
  // Every line of the input, as the copier splits a file, and the whole input as one line.
  auto check = [&](std::string_view line) {
    const LogLine got = parser.ParseLogLine(fallback, "vm", line);
    const LogLine want = patterns.ParseLogLine(fallback, "vm", line);
    if (!(got.time == want.time) || got.level != want.level || got.source != want.source || got.message != want.message)
      std::abort();
  };
  for (size_t start = 0; start <= in.size();) {
    const size_t nl = std::min(in.find('\n', start), in.size());
    check(in.substr(start, nl - start));
    start = nl + 1;
  }
  check(in);
  return 0;
}
