// The remote-build daemon's messages as they come off its pipe, and their JSON form as the routes
// re-shape them: the first byte picks the message (and, with its high bit, the JSON form).
#include <cstdint>

#include "cadenza/pkg/daemon/api/cadenza-daemon.pb.h"
#include "common/pkg/protosupport/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::protosupport::fuzzing::RoundTrip(::DaemonInfoReply::descriptor()->file(), data, size);
  return 0;
}
