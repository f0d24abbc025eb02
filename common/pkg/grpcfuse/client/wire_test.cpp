/*
 * Checks that the hand-built bytes of a write request equal the ones protobuf makes for the same
 * message, and that lent data lives as long as it is referred to. The first test runs a table of
 * requests through both encoders, then parses the result back. The second follows the owner's
 * lifetime through a weak pointer and compares slice addresses to tell lent data from copied.
 */
#include "common/pkg/grpcfuse/client/wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/pkg/grpcfuse/pb/pathfs.pb.h"
#include "common/pkg/grpcfuse/server/wire_testing.h"

namespace norvak::grpcfuse::client {
namespace {

using ::norvak::grpcfuse::server::testing::Flat;

// The bytes the host parses are the message's own serialisation, field for field.
TEST(WireTest, AWriteRequestIsTheMessagesOwnBytes) {
  struct Case {
    const char* name;
    std::string fd;
    std::string data;
    uint64_t off;
  };
  // The sizes exercise the varints: a length of 200 goes out as 0xC8 0x01, a MiB's length takes
  // three bytes and the largest offset ten.
  const std::vector<Case> cases = {
      {"all fields", "17", "hello", 4096},
      {"no offset", "3", "x", 0},
      {"no data", "3", "", 12},
      {"nothing at all", "", "", 0},
      {"a MiB at the largest offset", "123456789012", std::string(1 << 20, 'd'),
       std::numeric_limits<uint64_t>::max()},
      {"a descriptor whose length takes two bytes", std::string(200, 'f'), "yz", 1ull << 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WriteRequest want;
    want.set_filedescriptor(c.fd);
    want.set_data(c.data);
    want.set_offset(c.off);
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    const std::string wire = Flat(WriteRequestBytes(c.fd, data, c.off));
    EXPECT_EQ(wire, want.SerializeAsString());
    // The owner is a dummy: being non-null is what selects the lending path, while c itself keeps
    // the data alive.
    EXPECT_EQ(Flat(WriteRequestBytes(c.fd, data, c.off, std::make_shared<int>(0))), wire) << "with the data lent";
    pb::WriteRequest got;
    ASSERT_TRUE(got.ParseFromString(wire));
    EXPECT_EQ(got.filedescriptor(), c.fd);
    EXPECT_EQ(got.data(), c.data);
    EXPECT_EQ(got.offset(), c.off);
  }
}

// Lent data stays with its owner for as long as any copy of the request's bytes lives, as
// the transport keeps them; copied data does not hold the caller's buffer at all.
TEST(WireTest, LentDataHoldsItsOwnerUntilTheBytesGo) {
  std::string data(4096, 'l');
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  // The owner is moved in, so the request's bytes hold the only strong reference and watch expires
  // exactly when they let go.
  auto bytes = std::make_unique<grpc::ByteBuffer>(WriteRequestBytes("7", span, 0, std::move(owner)));
  grpc::ByteBuffer copy = *bytes;
  bytes.reset();
  EXPECT_FALSE(watch.expired()) << "a copy of the bytes still refers to the data";
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(copy.Dump(&slices).ok());
  // Offset 0 is left out, so there is no tail slice: only the head and the data.
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[1].begin(), span.data()) << "the data is sent from where it is";
  // The dumped slices hold references too, so they must go before the owner can be released.
  slices.clear();
  copy.Clear();
  EXPECT_TRUE(watch.expired());

  grpc::ByteBuffer copied = WriteRequestBytes("7", span, 0);
  ASSERT_TRUE(copied.Dump(&slices).ok());
  EXPECT_NE(slices[1].begin(), span.data());
}

}  // namespace
}  // namespace norvak::grpcfuse::client
