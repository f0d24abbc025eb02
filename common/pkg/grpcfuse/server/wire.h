// The file service's messages in their wire form, for those whose data is too large to copy:
// the bytes protobuf writes and parses for the message, with the data in slices of its own.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/pkg/grpcfuse/pb/pathfs.pb.h"

namespace norvak::grpcfuse::server {

// ReadResponse{Data: data, Status: status}'s bytes; data is referenced, not copied.
grpc::ByteBuffer ReadResponseBytes(const grpc::Slice& data, const pb::Status& status);

// A write's request as the peer sent it: what protobuf parses of WriteRequest's bytes, with
// Data left in the slices it came in.
struct WriteCall {
  pb::WriteRequest fields;  // every field but Data
  std::vector<std::string_view> data;  // Data, in pieces that lie in slices
  size_t size = 0;  // of Data
  std::vector<grpc::Slice> slices;  // hold the pieces
  std::string flat;  // or holds them: bytes the fields were not framed in (see ParseWriteCall)
};

// Parses WriteRequest's bytes as protobuf does: false exactly where protobuf refuses them.
// Fields are framed here by their tags and lengths, every length checked against what is
// left; Data's pieces are kept and protobuf parses the rest. A message framed in groups,
// which only protobuf skips, is parsed by protobuf whole.
bool ParseWriteCall(const grpc::ByteBuffer& bb, WriteCall* out);

}  // namespace norvak::grpcfuse::server
