#include "common/pkg/grpcfuse/server/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace norvak::grpcfuse::server {

grpc::ByteBuffer ReadResponseBytes(const grpc::Slice& data, const pb::Status& status) {
  using google::protobuf::internal::WireFormatLite;
  // Fields go in the order of their numbers, as protobuf writes them: Data (1), which an
  // empty value leaves out, then Status (2), written by protobuf itself.
  pb::ReadResponse tail;
  *tail.mutable_status() = status;
  grpc::Slice slices[3];
  size_t n = 0;
  if (data.size() > 0) {
    uint8_t head[1 + 5];
    uint8_t* end = WireFormatLite::WriteTagToArray(pb::ReadResponse::kDataFieldNumber,
                                                   WireFormatLite::WIRETYPE_LENGTH_DELIMITED, head);
    end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(data.size()), end);
    slices[n++] = grpc::Slice(head, static_cast<size_t>(end - head));
    slices[n++] = data;
  }
  slices[n++] = grpc::Slice(tail.SerializeAsString());
  return grpc::ByteBuffer(slices, n);
}

}  // namespace norvak::grpcfuse::server
