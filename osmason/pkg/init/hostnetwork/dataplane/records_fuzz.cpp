// The dataplane's bind and trace records, as its programs write them into the ring buffers.
#include <cstdint>
#include <span>

#include "osmason/pkg/init/hostnetwork/dataplane/records.h"

// Traps when a decoded record breaks a rule, and renders each one to exercise the text code too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvak::osmason::init::hostnetwork::dataplane;
  std::span<const uint8_t> raw(data, size);
  for (bool little : {true, false}) {
    auto b = decodeBindEvent(raw, little);
    auto t = decodeTraceEvent(raw, little);
    // A result must exist exactly from the record size on: 39 bytes give no bind event, 40 give
    // one, and a trace event needs 60.
    if (b.has_value() != (size >= kBindRecordSize) || t.has_value() != (size >= kTraceRecordSize)) __builtin_trap();
    if (b && b->ListenAddr.size() != 4 && b->ListenAddr.size() != 16) __builtin_trap();
    if (b && b->V6Only && b->ListenAddr.size() != 16) __builtin_trap();
    if (b) (void)b->String();
    if (t && (t->OrigDaddr.size() != t->NatDaddr.size())) __builtin_trap();
    if (t) (void)t->String();
  }
  return 0;
}
