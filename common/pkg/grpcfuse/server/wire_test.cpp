#include "common/pkg/grpcfuse/server/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvak::grpcfuse::server {
namespace {

std::string Flat(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bb.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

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
    ASSERT_TRUE(back.ParseFromString(got)) << c.name;
    EXPECT_EQ(back.data(), c.data) << c.name;
    EXPECT_TRUE(back.has_status()) << c.name;
    EXPECT_EQ(back.status().code(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace norvak::grpcfuse::server
