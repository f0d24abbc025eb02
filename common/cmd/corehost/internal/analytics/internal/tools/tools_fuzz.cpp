// The terminal's settings file and the processor table as the host may hold them: whatever the
// text, the shell found is redacted and the processors are read without failing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/cmd/corehost/internal/analytics/internal/tools/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::corehost::analytics::tools;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto shell = shellFromTerminalSettings("/home/fuzz", text); shell.ok()) {
    // Arguments other than options never reach the event.
    auto args = splitCommandLine(shell->RedactedCMD);
    if (!args.ok()) std::abort();
  }
  auto args = splitCommandLine(text);
  if (args.ok()) {
    auto again = splitCommandLine(joinCommandLine(*args));
    if (!again.ok() || *again != *args) std::abort();
  }
  (void)processorsFromCpuinfo(text);
  return 0;
}
