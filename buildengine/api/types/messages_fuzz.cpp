// Bytes from a peer into the decoder: whatever they hold, decoding returns (an error or a record),
// and a record it returns encodes to exactly Size bytes that decode back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "buildengine/api/types/worker.pb.h"
#include "buildengine/solver/pb/ops.pb.h"
#include "common/pkg/protosupport/protosupport.h"

namespace {

template <typename T>
void Check(std::string_view data) {
  namespace ps = norvak::protosupport;
  T msg;
  if (ps::Unmarshal(data, msg)) return;
  const std::string encoded = ps::Marshal(msg);
  if (encoded.size() != ps::Size(msg)) std::abort();
  T back;
  if (ps::Unmarshal(encoded, back) || !ps::Equal(&msg, &back)) std::abort();
  (void)ps::MarshalJSON(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the message, so that one corpus reaches every decoder path.
  if (input.empty()) return 0;
  switch (input[0] % 3) {
    case 0:
      Check<pb::Definition>(input.substr(1));
      break;
    case 1:
      Check<pb::Op>(input.substr(1));
      break;
    default:
      Check<tavro::craftmill::v1::types::WorkerRecord>(input.substr(1));
      break;
  }
  return 0;
}
