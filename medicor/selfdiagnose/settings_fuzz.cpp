// The desktop's settings file is written by another program: reading it never crashes, and
// what it yields is what a second read of the same bytes yields.
#include <cstdint>
#include <string>

#include "medicor/selfdiagnose/selfdiagnose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto [a, errA] = norvak::medicor::selfdiagnose::parseSettings(text);
  auto [b, errB] = norvak::medicor::selfdiagnose::parseSettings(text);
  if (static_cast<bool>(errA) != static_cast<bool>(errB) || a.CustomWslDistroDir != b.CustomWslDistroDir ||
      a.WslEngineEnabled != b.WslEngineEnabled || a.UseWindowsContainers != b.UseWindowsContainers) {
    __builtin_trap();
  }
  // Invalid UTF-8 becomes U+FFFD (three bytes for one), and nothing else grows.
  if (!errA && a.CustomWslDistroDir.size() > 3 * text.size()) __builtin_trap();
  return 0;
}
