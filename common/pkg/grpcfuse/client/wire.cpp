#include "common/pkg/grpcfuse/client/wire.h"

#include <array>
#include <string>

namespace norvak::grpcfuse::client {

namespace {

// Protocol buffers' tags: field number and wire type (0 varint, 2 length-delimited).
constexpr uint8_t kFileDescriptorTag = (1 << 3) | 2;
constexpr uint8_t kDataTag = (2 << 3) | 2;
constexpr uint8_t kOffsetTag = (3 << 3) | 0;

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A slice over data that holds its owner until gRPC drops the slice's last reference.
grpc::Slice lent(std::span<const uint8_t> data, std::shared_ptr<const void> owner) {
  auto* held = new std::shared_ptr<const void>(std::move(owner));
  return grpc::Slice(const_cast<uint8_t*>(data.data()), data.size(),
                     [](void* h) { delete static_cast<std::shared_ptr<const void>*>(h); }, held);
}

}  // namespace

// Fields in their numbers' order and empty ones left out, as a message's own serialisation
// writes them.
grpc::ByteBuffer WriteRequestBytes(std::string_view fd, std::span<const uint8_t> data, uint64_t off,
                                   std::shared_ptr<const void> owner) {
  std::string head;
  if (!fd.empty()) {
    head += static_cast<char>(kFileDescriptorTag);
    appendVarint(head, fd.size());
    head += fd;
  }
  std::string tail;
  if (off != 0) {
    tail += static_cast<char>(kOffsetTag);
    appendVarint(tail, off);
  }
  if (data.empty()) {
    head += tail;
    grpc::Slice only(head);
    return grpc::ByteBuffer(&only, 1);
  }
  head += static_cast<char>(kDataTag);
  appendVarint(head, data.size());
  grpc::Slice body = owner ? lent(data, std::move(owner)) : grpc::Slice(data.data(), data.size());
  std::array<grpc::Slice, 3> slices = {grpc::Slice(head), std::move(body), grpc::Slice(tail)};
  return grpc::ByteBuffer(slices.data(), tail.empty() ? 2 : 3);
}

}  // namespace norvak::grpcfuse::client
