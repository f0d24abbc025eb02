/*
 * Answers process-wide questions about version, side and environment; the version text and each
 * environment answer are computed on the first call and then kept, so later changes to the
 * environment have no effect.
 */
#include "sync/pkg/syncwright/syncwright.h"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>

namespace norvak::sync::syncwright {

namespace {
std::atomic<Side> side{Side::Agent};

// Only the exact text "1" counts: unset, empty, "true" and "01" all give false.
bool EnvironmentIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}
}  // namespace

const std::string& Version() {
  static const std::string version = fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionPatch);
  return version;
}

void SetSide(Side s) { side.store(s, std::memory_order_relaxed); }
Side CurrentSide() { return side.load(std::memory_order_relaxed); }

bool EnvironmentIsExtension() {
  static const bool extension = EnvironmentIsOne("SYNCWRIGHT_EXTENSION");
  return extension;
}

bool EnvironmentIsSidecar() {
  static const bool sidecar = EnvironmentIsOne("SYNCWRIGHT_SIDECAR");
  return sidecar;
}

bool EnvironmentIsVM() {
  static const bool vm = EnvironmentIsOne("SYNCWRIGHT_NORVAK_DESKTOP_VM");
  return vm;
}

}  // namespace norvak::sync::syncwright
