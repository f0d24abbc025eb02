// Session files as the manager loads them at start: any bytes under a session's name.
#include <cstdint>

#include "sync/pkg/synchronization/session.h"

namespace norvak::sync::synchronization {
namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  Session s;
  if (!s.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (!s.has_configurationalpha()) s.mutable_configurationalpha();
  if (!s.has_configurationbeta()) s.mutable_configurationbeta();
  if (EnsureValid(&s)) return 0;
  State state;
  state.session = s;
  state.alphaState.emplace();
  state.betaState.emplace();
  EnsureValid(&state).IgnoreError();
  return 0;
}

}  // namespace
}  // namespace norvak::sync::synchronization

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return norvak::sync::synchronization::FuzzOne(data, size);
}
