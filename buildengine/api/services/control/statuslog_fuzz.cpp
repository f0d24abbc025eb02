// A stored progress log from a node into the reader: whatever the blob holds, reading ends (with
// the messages read so far or an error), no frame is allocated beyond the limit, and every
// message it hands out re-encodes to exactly its size and decodes back equal.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "buildengine/api/services/control/statuslog.h"
#include "common/pkg/protosupport/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace control = norvak::buildengine::api::services::control;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  control::ReadStatusLog(in, [](control::StatusResponse& msg) -> norvak::base::Error {
    norvak::protosupport::testing::CheckDecoded(msg);
    return {};
  }).IgnoreError();
  return 0;
}
