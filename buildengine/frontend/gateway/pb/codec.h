// The gateway's messages travel in our own codec, not the generated one: the member of a
// oneof comes after the other fields, and text is taken as it comes, unchecked for UTF-8.
// The generated stubs include this header right after the messages, so every call and stream of
// the service sees these traits before it is instantiated.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "buildengine/frontend/gateway/pb/gateway.pb.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::frontend::gateway::pb {

template <typename T>
struct FastCodec {
  static grpc::Status Serialize(const T& msg, grpc::ByteBuffer* buffer, bool* own_buffer) {
    std::string bytes = protosupport::Marshal(msg);
    grpc::Slice slice(std::move(bytes));
    *buffer = grpc::ByteBuffer(&slice, 1);
    *own_buffer = true;
    return grpc::Status::OK;
  }
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, T* msg) {
    if (buffer == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
    grpc::Slice slice;
    grpc::Status dumped = buffer->DumpToSingleSlice(&slice);
    buffer->Clear();
    if (!dumped.ok()) return dumped;
    const std::string_view bytes(reinterpret_cast<const char*>(slice.begin()), slice.size());
    if (base::Error err = protosupport::Unmarshal(bytes, *msg)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, err.Message());
    }
    return grpc::Status::OK;
  }
};

}  // namespace norvak::buildengine::frontend::gateway::pb

#define NORVAK_GATEWAY_FAST_CODEC(T)                                                          \
  template <>                                                                                 \
  class grpc::SerializationTraits<::tavro::craftmill::v1::frontend::T, void>                  \
      : public ::norvak::buildengine::frontend::gateway::pb::FastCodec<::tavro::craftmill::v1::frontend::T> {};

NORVAK_GATEWAY_FAST_CODEC(ResolveImageConfigRequest)
NORVAK_GATEWAY_FAST_CODEC(ResolveImageConfigResponse)
NORVAK_GATEWAY_FAST_CODEC(ResolveSourceMetaRequest)
NORVAK_GATEWAY_FAST_CODEC(ResolveSourceMetaResponse)
NORVAK_GATEWAY_FAST_CODEC(SolveRequest)
NORVAK_GATEWAY_FAST_CODEC(SolveResponse)
NORVAK_GATEWAY_FAST_CODEC(ReadFileRequest)
NORVAK_GATEWAY_FAST_CODEC(ReadFileResponse)
NORVAK_GATEWAY_FAST_CODEC(ReadDirRequest)
NORVAK_GATEWAY_FAST_CODEC(ReadDirResponse)
NORVAK_GATEWAY_FAST_CODEC(StatFileRequest)
NORVAK_GATEWAY_FAST_CODEC(StatFileResponse)
NORVAK_GATEWAY_FAST_CODEC(EvaluateRequest)
NORVAK_GATEWAY_FAST_CODEC(EvaluateResponse)
NORVAK_GATEWAY_FAST_CODEC(PingRequest)
NORVAK_GATEWAY_FAST_CODEC(PongResponse)
NORVAK_GATEWAY_FAST_CODEC(ReturnRequest)
NORVAK_GATEWAY_FAST_CODEC(ReturnResponse)
NORVAK_GATEWAY_FAST_CODEC(InputsRequest)
NORVAK_GATEWAY_FAST_CODEC(InputsResponse)
NORVAK_GATEWAY_FAST_CODEC(NewContainerRequest)
NORVAK_GATEWAY_FAST_CODEC(NewContainerResponse)
NORVAK_GATEWAY_FAST_CODEC(ReleaseContainerRequest)
NORVAK_GATEWAY_FAST_CODEC(ReleaseContainerResponse)
NORVAK_GATEWAY_FAST_CODEC(ExecMessage)
NORVAK_GATEWAY_FAST_CODEC(WarnRequest)
NORVAK_GATEWAY_FAST_CODEC(WarnResponse)

#undef NORVAK_GATEWAY_FAST_CODEC
