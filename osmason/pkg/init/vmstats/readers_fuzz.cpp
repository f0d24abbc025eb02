// The readers of /proc/stat, /proc/meminfo and the engine's cpuset on any text: none crashes
// or overflows, and an accepted memory total is whole KiB.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "osmason/pkg/init/vmstats/vmstats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v = norvak::osmason::init::vmstats;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto m = v::parseProcMemInfo(text); m.ok() && m->totalBytes % 1024 != 0) std::abort();
  auto s = v::parseProcStat(text);
  if (s.ok() && s->numCPU <= 0) std::abort();
  if (s.ok()) (void)v::cpuUsedPercentage(*s, v::procStats{s->numCPU, 0, 0}, 1);
  v::parseCPUSet(text).IgnoreError();
  return 0;
}
