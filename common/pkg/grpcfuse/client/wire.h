// A Write call's request as its bytes on the wire, made from the caller's data with one copy:
// a 1 MiB write otherwise copies its data into the message and the message into the bytes
// sent, which cost a fifth of the request's time. The data is copied into memory gRPC owns
// rather than lent: a call cut short (the mount going while the host no longer reads) may
// leave its bytes with the transport long after the caller's buffer serves another request.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace norvak::grpcfuse::client {

// The bytes of a pb.WriteRequest {FileDescriptor: fd, Data: data, Offset: off}.
grpc::ByteBuffer WriteRequestBytes(std::string_view fd, std::span<const uint8_t> data, uint64_t off);

// What gRPC sends for a call whose request is already its bytes.
struct WireRequest {
  grpc::ByteBuffer bytes;
};

}  // namespace norvak::grpcfuse::client

template <>
class grpc::SerializationTraits<norvak::grpcfuse::client::WireRequest> {
 public:
  static grpc::Status Serialize(const norvak::grpcfuse::client::WireRequest& r, grpc::ByteBuffer* out, bool* own) {
    *out = r.bytes;  // another reference to the same slices
    *own = true;
    return grpc::Status::OK;
  }
  static grpc::Status Deserialize(grpc::ByteBuffer*, norvak::grpcfuse::client::WireRequest*) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "a request is never read back");
  }
};
