// The readers of the VM's os-release, lsb_release output, /proc/stat, meminfo and cpuinfo on
// any text: none crashes.
#include <cstdint>
#include <string>

#include "osmason/pkg/common/diagnostics/vmitems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = norvak::osmason::common::diagnostics;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto os = d::parseOSRelease(text);
  d::parseLSBRelease(text, os);
  (void)d::parseBootTime(text);
  (void)d::parseMemInfo(text);
  (void)d::parseCPUInfo(text);
  return 0;
}
