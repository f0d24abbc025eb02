// The report cache file as anything may leave it: loading never fails on its content, and a
// compacted file holds only well-formed, recent, distinct lines.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/fuzzmain/scratch.h"
#include "common/pkg/bugsnag/grouping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::bugsnag;
  static const std::string file = norvak::fuzzmain::ScratchDir() + "/reports.log";
  const epoch now = 2'000'000'000;
  SetDuplicateCacheHooksForTesting({.now = [] { return now; }, .file = [] { return file; }, .buildNumber = [] {
                                      return "1";
                                    }});
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
  if (initDuplicateCache()) std::abort();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text == input) return 0;  // nothing to compact
  std::istringstream lines(text);
  std::set<std::string> keys;
  for (std::string line; std::getline(lines, line);) {
    size_t dash = line.find('-');
    if (dash == std::string::npos || line.find('-', dash + 1) != std::string::npos) std::abort();
    long long t = std::atoll(line.substr(0, dash).c_str());
    if (now - t > kDuplicateWindow) std::abort();
    if (!keys.insert(line.substr(dash + 1)).second) std::abort();
  }
  return 0;
}
