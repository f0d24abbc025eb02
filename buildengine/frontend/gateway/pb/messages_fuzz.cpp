// Gateway messages from a peer into our decoder, as they arrive on a call: whatever the bytes
// hold, decoding returns, and a record it returns re-encodes to exactly its size and decodes back
// equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "buildengine/frontend/gateway/pb/gateway.pb.h"
#include "common/pkg/protosupport/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fe = tavro::craftmill::v1::frontend;
  using norvak::protosupport::testing::FuzzDecode;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the message, so that one corpus reaches every decoder path.
  if (input.empty()) return 0;
  const std::string_view body = input.substr(1);
  switch (static_cast<uint8_t>(input[0]) % 10) {
    case 0: FuzzDecode<fe::ExecMessage>(body); break;
    case 1: FuzzDecode<fe::SolveRequest>(body); break;
    case 2: FuzzDecode<fe::SolveResponse>(body); break;
    case 3: FuzzDecode<fe::ReturnRequest>(body); break;
    case 4: FuzzDecode<fe::PongResponse>(body); break;
    case 5: FuzzDecode<fe::InputsResponse>(body); break;
    case 6: FuzzDecode<fe::ReadDirResponse>(body); break;
    case 7: FuzzDecode<fe::ResolveSourceMetaRequest>(body); break;
    case 8: FuzzDecode<fe::NewContainerRequest>(body); break;
    default: FuzzDecode<fe::WarnRequest>(body); break;
  }
  return 0;
}
