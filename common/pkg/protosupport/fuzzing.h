// The property the fuzz targets of generated messages hold their decoders to: a message read
// from the first byte's choice of a schema file's messages, in the binary form or (high bit
// set) in the JSON form, writes bytes that read back to the same bytes, and a JSON form that,
// once text that is not UTF-8 has been replaced, stays the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport::fuzzing {

inline void RoundTrip(const google::protobuf::FileDescriptor* file, const uint8_t* data, size_t size) {
  if (size == 0) return;
  const google::protobuf::Descriptor* d = file->message_type((data[0] & 0x7F) % file->message_type_count());
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    if (UnmarshalJSON(input, *msg)) return;
  } else if (Unmarshal(input, *msg)) {
    return;
  }
  const std::string bytes = Marshal(*msg);
  if (bytes.size() != Size(*msg)) __builtin_trap();
  std::unique_ptr<google::protobuf::Message> again(msg->New());
  if (Unmarshal(bytes, *again)) __builtin_trap();
  if (Marshal(*again) != bytes) __builtin_trap();
  // A JSON form that cannot be written (a port of neither kind, a year past 9999) is no fault.
  auto json = MarshalJSON(*msg);
  if (!json.ok()) return;
  std::string text = *json;
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<google::protobuf::Message> read(msg->New());
    if (UnmarshalJSON(text, *read)) __builtin_trap();
    auto written = MarshalJSON(*read);
    if (!written.ok()) __builtin_trap();
    if (round == 1 && *written != text) __builtin_trap();
    text = *written;
  }
}

}  // namespace norvak::protosupport::fuzzing
