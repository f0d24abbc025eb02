// A Write call's request as its bytes on the wire, made around the caller's data instead of
// from copies of it: a 1 MiB write otherwise copies its data into the message and the message
// into the bytes sent, which cost a fifth of the request's time.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace norvak::grpcfuse::client {

// The caller's data lent to gRPC, whose transport may hold it until its write has gone out,
// a moment after the call has its answer: the data is the caller's again once Wait returns.
class LentBytes {
 public:
  LentBytes() = default;
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;
  ~LentBytes() { Wait(); }

  // The data as a slice whose last reference hands it back.
  grpc::Slice Lend(std::span<const uint8_t> data);
  void Wait();

 private:
  static void handBack(void* self);

  std::mutex m_;
  std::condition_variable cv_;
  bool out_ = false;
};

// The bytes of a pb.WriteRequest {FileDescriptor: fd, Data: data, Offset: off}, the data lent.
grpc::ByteBuffer WriteRequestBytes(std::string_view fd, std::span<const uint8_t> data, uint64_t off, LentBytes& lent);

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
