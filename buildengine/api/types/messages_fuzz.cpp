// Bytes from a peer into the decoder: whatever they hold, decoding returns (an error or a record),
// and a record it returns encodes to exactly Size bytes that decode back to an equal record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "buildengine/api/types/worker.pb.h"
#include "buildengine/solver/pb/ops.pb.h"
#include "common/pkg/protosupport/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvak::protosupport::testing::FuzzDecode;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the message, so that one corpus reaches every decoder path.
  if (input.empty()) return 0;
  switch (input[0] % 3) {
    case 0:
      FuzzDecode<pb::Definition>(input.substr(1));
      break;
    case 1:
      FuzzDecode<pb::Op>(input.substr(1));
      break;
    default:
      FuzzDecode<tavro::craftmill::v1::types::WorkerRecord>(input.substr(1));
      break;
  }
  return 0;
}
