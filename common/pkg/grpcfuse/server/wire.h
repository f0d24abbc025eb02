// The file service's answers in their wire form, for those whose data is too large to copy:
// the bytes protobuf writes for the message, with the data in a slice of its own.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "common/pkg/grpcfuse/pb/pathfs.pb.h"

namespace norvak::grpcfuse::server {

// ReadResponse{Data: data, Status: status}'s bytes; data is referenced, not copied.
grpc::ByteBuffer ReadResponseBytes(const grpc::Slice& data, const pb::Status& status);

}  // namespace norvak::grpcfuse::server
