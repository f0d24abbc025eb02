// The details of an error status as a node sends them: whatever the bytes hold, rebuilding the
// error, collecting and printing its stacks and converting it back end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "buildengine/util/grpcerrors/grpcerrors.h"
#include "buildengine/util/stack/stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ge = norvak::buildengine::util::grpcerrors;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto code = size > 0 ? static_cast<grpc::StatusCode>(data[0] % 17) : grpc::StatusCode::UNKNOWN;
  auto err = ge::FromGRPC(ge::FromStatus(grpc::Status(code == grpc::StatusCode::OK ? grpc::StatusCode::UNKNOWN : code,
                                                      "from the node", bytes)));
  (void)norvak::buildengine::util::stack::Format(err, "%+v");
  (void)ge::ToStatus(ge::ToGRPC(norvak::base::Context::Background(), err));
  return 0;
}
