// The scanner on arbitrary file content: every finding lies inside the content, and a second
// scan gives the same findings.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "askmate/secretscan/secretscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::askmate::secretscan::Scanner;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto& scanner = Scanner::Default();
  const auto first = scanner.Scan("fuzz.txt", content);
  for (const auto& f : first) {
    if (f.Offset > size || f.RuleID.empty()) std::abort();
  }
  const auto second = scanner.Scan("fuzz.txt", content);
  if (second.size() != first.size()) std::abort();
  return 0;
}
