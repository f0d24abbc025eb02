/*
 * Tests both directions of the file service's hand-framed messages against protobuf as the
 * reference. Answers are built by ReadResponseBytes, joined with Flat and compared byte for byte
 * with protobuf's own serialization. Requests, well formed and broken, are cut into slices and
 * passed to DiffersFromProtobuf, which parses them both ways. Neither table lists expected bytes
 * or results, so a new case needs only its input.
 */
#include "common/pkg/grpcfuse/server/wire.h"

#include <gtest/gtest.h>

#include "common/pkg/grpcfuse/server/wire_testing.h"

#include <vector>

namespace norvak::grpcfuse::server {
namespace {

using ::norvak::grpcfuse::server::testing::Flat;

// The answer's bytes are those protobuf writes for the same message, so that the peer, which
// parses them with protobuf, cannot tell.
TEST(WireTest, ReadResponseBytesAreProtobufs) {
  struct {
    const char* name;
    std::string data;
    int32_t code;
  } cases[] = {
      {"empty, ok", "", 0},
      {"empty, EBADF", "", 9},
      {"short", "abc", 0},
      {"length of two varint bytes", std::string(200, 'x'), 0},
      {"a MiB", std::string(1 << 20, 'r'), 0},
      {"short read with an error", "partial", 5},
      {"negative code", "d", -1},
  };
  for (const auto& c : cases) {
    pb::ReadResponse want;
    want.set_data(c.data);
    want.mutable_status()->set_code(c.code);
    pb::Status status;
    status.set_code(c.code);
    const std::string got = Flat(ReadResponseBytes(grpc::Slice(c.data), status));
    EXPECT_EQ(got, want.SerializeAsString()) << c.name;
    pb::ReadResponse back;
    // An assertion, since the reads of back below mean nothing after a failed parse.
    ASSERT_TRUE(back.ParseFromString(got)) << c.name;
    EXPECT_EQ(back.data(), c.data) << c.name;
    EXPECT_TRUE(back.has_status()) << c.name;
    EXPECT_EQ(back.status().code(), c.code) << c.name;
  }
}

std::string Request(const std::string& fd, const std::string& data, uint64_t offset) {
  pb::WriteRequest r;
  r.set_filedescriptor(fd);
  r.set_data(data);
  r.set_offset(offset);
  return r.SerializeAsString();
}

// A write's request parses as protobuf parses it, however its bytes were cut into slices
// and whatever they hold.
TEST(WireTest, WriteCallParsesAsProtobuf) {
  using namespace std::string_literals;
  const std::string mib(1 << 20, 'w');
  // Thirteen bytes: 0a 01 37 for the descriptor, 12 05 and "hello" for Data, 18 80 20 for the
  // offset 4096. Cutting off five leaves Data's length of 5 with only "hel" behind it, the "data
  // cut short" case.
  const std::string plain = Request("7", "hello", 4096);
  struct {
    const char* name;
    // May hold zero bytes, so the literals with one carry the s suffix; read as a plain char
    // pointer they would end there.
    std::string bytes;
  } cases[] = {
      {"plain", plain},
      {"a MiB", Request("12", mib, 1 << 30)},
      {"empty data", Request("1", "", 0)},
      {"empty message", ""},
      {"fields out of order", std::string("\x18\x05\x12\x03" "abc\x0a\x01z")},
      {"data twice: the last counts", std::string("\x12\x02" "ab\x0a\x01" "1\x12\x03xyz")},
      {"data as a varint: an unknown field", std::string("\x10\x05\x0a\x01" "1")},
      {"unknown fields of every usual kind", std::string("\x20\x01\x29") + std::string(8, '\x01') + "\x35" +
                                                 std::string(4, '\x02') + "\x3a\x02zz" + plain},
      {"a length in five bytes", "\x12\x83\x80\x80\x80\x00" "abc"s},
      {"a length in six bytes", "\x12\x83\x80\x80\x80\x80\x00" "abc"s},
      {"a length of 2^31", std::string("\x12\x80\x80\x80\x80\x08" "abc")},
      {"a tag in three bytes", "\x92\x80\x00\x03" "abc"s},
      {"a group", std::string("\x23\x08\x01\x24") + plain},
      {"an open group", std::string("\x23\x08\x01") + plain},
      {"an end of group", std::string("\x24") + plain},
      {"tag zero", "\x00\x01"s + plain},
      {"data cut short", plain.substr(0, plain.size() - 5)},
      {"length past the end", std::string("\x12\x7f") + "abc"},
      {"descriptor not UTF-8", std::string("\x0a\x02\xff\xfe\x12\x01" "d")},
      {"varint of eleven bytes", std::string("\x18") + std::string(10, '\xff') + "\x01"},
      {"varint cut", std::string("\x18\xff")},
      {"wire type 7", std::string("\x0f") + plain},
  };
  for (const auto& c : cases) {
    // Zero keeps the message whole, 1 puts each byte in a slice of its own, so tags, lengths and
    // varints are split, and 3 cuts plain into 3, 3, 3, 3 and 1. 64 KiB divides only the MiB
    // request, whose Data then lies in 17 slices.
    for (size_t step : {size_t(0), size_t(1), size_t(3), size_t(64 << 10)}) {
      std::vector<size_t> cuts;
      for (size_t at = step; step > 0 && at < c.bytes.size(); at += step) cuts.push_back(at);
      // Empty also when both parsers refuse the bytes, which is how the malformed cases pass.
      EXPECT_EQ(testing::DiffersFromProtobuf(c.bytes, cuts), "") << c.name << ", slices of " << step;
    }
  }
}

}  // namespace
}  // namespace norvak::grpcfuse::server
