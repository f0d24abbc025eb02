// os-release as a distribution ships it: every key is one line's text before its only "=",
// no value keeps a double quote at either end, and versions split into at most three parts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "osmason/pkg/common/osinfo/osinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : norvak::osmason::common::osinfo::parseOsRelease(text)) {
    if (k.find('=') != std::string::npos || k.find('\n') != std::string::npos) std::abort();
    if (v.find('\n') != std::string::npos || (!v.empty() && (v.front() == '"' || v.back() == '"'))) std::abort();
    auto ver = norvak::osmason::common::osinfo::parseVersion(v);
    if (ver.Major.find('.') != std::string::npos || ver.Minor.find('.') != std::string::npos) std::abort();
  }
  return 0;
}
