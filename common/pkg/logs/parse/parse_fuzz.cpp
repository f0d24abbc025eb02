// Log lines written by other programs, read back by the log copier.
#include <cstdint>
#include <string_view>

#include "common/pkg/logs/parse/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::logs::parse;
  static const Parser parser = NewLogsParser();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const norvak::base::Time fallback = norvak::base::FromUnixNano(1700000000000000000);
  // Every line of the input, as the copier splits a file.
  for (size_t start = 0; start <= in.size();) {
    const size_t nl = std::min(in.find('\n', start), in.size());
    (void)parser.ParseLogLine(fallback, "vm", in.substr(start, nl - start));
    start = nl + 1;
  }
  return 0;
}
