// A Write call's request as its bytes on the wire, made from the caller's data: a 1 MiB
// write otherwise copies its data into the message and the message into the bytes sent.
// Data is lent to gRPC only with an owner that keeps it alive: a call cut short (the mount
// going while the host no longer reads) may leave its bytes with the transport long after
// the call returned. Without one, it is copied into memory gRPC owns.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace norvak::grpcfuse::client {

// The bytes of a pb.WriteRequest {FileDescriptor: fd, Data: data, Offset: off}; with an
// owner, the data is sent from where it is and the owner held until gRPC lets go of it.
grpc::ByteBuffer WriteRequestBytes(std::string_view fd, std::span<const uint8_t> data, uint64_t off,
                                   std::shared_ptr<const void> owner = nullptr);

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
