#include "common/pkg/grpcfuse/server/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace norvak::grpcfuse::server {

namespace {

// Reads the bytes of a message held in slices, never past their end.
class SliceReader {
 public:
  explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) { Settle(); }
  bool Done() const { return i_ == slices_.size(); }
  size_t Left() const { return left_; }
  void SetLeft(size_t total) { left_ = total; }

  bool Byte(uint8_t& b) {
    if (Done()) return false;
    b = slices_[i_].begin()[off_++];
    --left_;
    Settle();
    return true;
  }
  // A varint of at most max bytes, its bytes appended to raw; false when it is longer or cut.
  bool Varint(size_t max, uint64_t& v, std::string& raw) {
    v = 0;
    for (size_t i = 0; i < max; ++i) {
      uint8_t b;
      if (!Byte(b)) return false;
      raw += static_cast<char>(b);
      if (i < 10) v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Takes the next n bytes, appending them to out (as pieces, or copied).
  bool Take(size_t n, std::vector<std::string_view>* pieces, std::string* copy) {
    if (n > left_) return false;
    while (n > 0) {
      const grpc::Slice& s = slices_[i_];
      const size_t k = std::min(n, s.size() - off_);
      std::string_view piece(reinterpret_cast<const char*>(s.begin()) + off_, k);
      if (pieces) pieces->push_back(piece);
      if (copy) copy->append(piece);
      off_ += k;
      left_ -= k;
      n -= k;
      Settle();
    }
    return true;
  }

 private:
  void Settle() {
    while (i_ < slices_.size() && off_ == slices_[i_].size()) {
      ++i_;
      off_ = 0;
    }
  }
  const std::vector<grpc::Slice>& slices_;
  size_t i_ = 0, off_ = 0, left_ = 0;
};

}  // namespace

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

bool ParseWriteCall(const grpc::ByteBuffer& bb, WriteCall* out) {
  using google::protobuf::internal::WireFormatLite;
  *out = WriteCall();
  if (!bb.Dump(&out->slices).ok()) return false;
  size_t total = 0;
  for (const auto& s : out->slices) total += s.size();
  SliceReader r(out->slices);
  r.SetLeft(total);
  // Every byte but Data's field, as it came: protobuf parses the fields from them as it
  // would from the whole message, whose other fields they are in their order.
  std::string rest;
  // Framing here matches protobuf's only for what is usual: tags of one or two bytes,
  // lengths of at most five bytes below 2^31 (protobuf's own bound), varints of at most ten,
  // wire types other than groups. Anything else is protobuf's to frame, and to refuse.
  bool usual = true;
  while (usual && !r.Done()) {
    uint64_t tag, v;
    const size_t field_start = rest.size();
    if (!r.Varint(2, tag, rest) || tag == 0) {
      usual = false;
      break;
    }
    switch (WireFormatLite::GetTagWireType(static_cast<uint32_t>(tag))) {
      case WireFormatLite::WIRETYPE_VARINT:
        usual = r.Varint(10, v, rest);
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        usual = r.Take(8, nullptr, &rest);
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        usual = r.Take(4, nullptr, &rest);
        break;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint64_t n;
        if (!r.Varint(5, n, rest) || n > INT32_MAX || n > r.Left()) {
          usual = false;
          break;
        }
        if (WireFormatLite::GetTagFieldNumber(static_cast<uint32_t>(tag)) != pb::WriteRequest::kDataFieldNumber) {
          usual = r.Take(static_cast<size_t>(n), nullptr, &rest);
          break;
        }
        // The last occurrence is the value, as protobuf takes it.
        rest.resize(field_start);
        out->data.clear();
        out->size = static_cast<size_t>(n);
        usual = r.Take(out->size, &out->data, nullptr);
        break;
      }
      default:
        usual = false;
    }
  }
  if (usual) return out->fields.ParseFromString(rest);
  out->data.clear();
  out->size = 0;
  out->flat.clear();
  for (const auto& s : out->slices) out->flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
  out->slices.clear();
  pb::WriteRequest whole;
  if (!whole.ParseFromString(out->flat)) return false;
  out->flat = std::move(*whole.mutable_data());
  whole.clear_data();
  out->fields = std::move(whole);
  out->size = out->flat.size();
  if (out->size > 0) out->data.push_back(out->flat);
  return true;
}

}  // namespace norvak::grpcfuse::server
