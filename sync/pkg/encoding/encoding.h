// Length-prefixed protocol-buffer messages on a byte stream, whole-file messages with
// atomic replacement, and the Base62 text of random bytes.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "base/result.h"
#include "sync/pkg/stream/io.h"

namespace norvak::sync::encoding {

inline constexpr size_t kInitialBufferCapacity = 32768;
inline constexpr size_t kMaximumRetainedBufferCapacity = 1 << 20;
inline constexpr uint64_t kMaximumAllowedMessageSize = 262144000;

// How deep a message may nest: each directory level of a tree costs two levels on the wire (the
// map entry and the entry), and trees go 1,024 directories deep. Protobuf's own default (100)
// would refuse any tree deeper than about 45 directories.
inline constexpr int kMaximumMessageNesting = 2 * 1024 + 8;

// Parses exactly one whole message from data, nested at most kMaximumMessageNesting deep.
bool ParseMessage(std::span<const uint8_t> data, google::protobuf::MessageLite& message);

// Each message: its length as an unsigned varint, then its bytes, in one write.
class ProtobufEncoder {
 public:
  explicit ProtobufEncoder(stream::Writer* writer);
  base::Error Encode(const google::protobuf::MessageLite& message);
  size_t BufferCapacity() const { return buffer_.capacity(); }

 private:
  stream::Writer* writer_;
  std::vector<uint8_t> buffer_;
};

class ProtobufDecoder {
 public:
  explicit ProtobufDecoder(stream::DualModeReader* reader);
  base::Error Decode(google::protobuf::MessageLite& message);
  size_t BufferCapacity() const { return buffer_.size(); }

 private:
  stream::DualModeReader* reader_;
  std::vector<uint8_t> buffer_;
};

// A missing file is returned as the plain does-not-exist error.
base::Error LoadAndUnmarshal(const std::string& path, const std::function<base::Error(std::span<const uint8_t>)>& unmarshal);
base::Error LoadAndUnmarshalProtobuf(const std::string& path, google::protobuf::MessageLite& message);
base::Error MarshalAndSave(const std::string& path, const std::function<base::Result<std::vector<uint8_t>>()>& marshal);
base::Error MarshalAndSaveProtobuf(const std::string& path, const google::protobuf::MessageLite& message);

std::string EncodeBase62(std::span<const uint8_t> data);

}  // namespace norvak::sync::encoding
