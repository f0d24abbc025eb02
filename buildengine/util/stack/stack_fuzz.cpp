// Stack records as a node sends them, in the binary or the JSON form: whatever the bytes hold,
// decoding returns, and a decoded record re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>

#include "buildengine/util/stack/stack.pb.h"
#include "common/pkg/protosupport/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::protosupport::fuzzing::RoundTrip(stack::Stack::descriptor()->file(), data, size);
  return 0;
}
