// The remote-build records as the cadenza daemon sends them and as the UI's JSON gives them:
// the first byte picks the record (and, with its high bit, the JSON form).
#include <cstdint>

#include "cadenza/pkg/apis/cadenza/v1alpha1/generated.pb.h"
#include "common/pkg/protosupport/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvak::protosupport::fuzzing::RoundTrip(
      ::io::norvak::cadenza::pkg::apis::cadenza::v1alpha1::CloudEngine::descriptor()->file(), data, size);
  return 0;
}
