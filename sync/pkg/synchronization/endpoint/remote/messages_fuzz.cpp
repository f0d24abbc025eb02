// Every message a peer sends on an agent stream, decoded from its frame and validated as the
// receiving side does: the first byte picks the message, the rest is its encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/pkg/synchronization/endpoint/remote/protocol.h"

using namespace norvak::sync::endpoint::remote;

template <typename M, typename F>
void Check(const uint8_t* data, size_t size, F validate) {
  M m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return;
  validate(m).IgnoreError();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 8;
  ++data, --size;
  static const std::vector<std::string> kRequested = {"a", "b", "c"};
  switch (kind) {
    case 0: Check<InitializeSynchronizationRequest>(data, size, [](auto& m) { return EnsureValid(&m); }); break;
    case 1: Check<EndpointRequest>(data, size, [](auto& m) {
        auto err = EnsureValid(&m);
        if (!err && m.has_scan()) err = EnsureValid(&m.scan());
        if (!err && m.has_stage()) err = EnsureValid(&m.stage());
        if (!err && m.has_supply()) err = EnsureValid(&m.supply());
        if (!err && m.has_transition()) err = EnsureValid(&m.transition());
        return err;
      }); break;
    case 2: Check<ScanResponse>(data, size, [](auto& m) { return EnsureValid(&m); }); break;
    case 3: Check<StageResponse>(data, size, [](auto& m) { return EnsureValid(&m, kRequested); }); break;
    case 4: Check<TransitionResponse>(data, size, [](auto& m) { return EnsureValid(&m, 2); }); break;
    case 5: Check<PollResponse>(data, size, [](auto& m) { return EnsureValid(&m); }); break;
    case 6: Check<InitializeSynchronizationResponse>(data, size, [](auto& m) { return EnsureValid(&m); }); break;
    default: Check<TransitionRequest>(data, size, [](auto& m) {
        auto err = EnsureValid(&m);
        // A change that passes is one the server hands to the transition.
        if (!err) for (const auto& c : m.transitions()) (void)norvak::sync::core::FromProto(c);
        return err;
      }); break;
  }
  return 0;
}
