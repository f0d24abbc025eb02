#include "common/pkg/protosupport/wire.h"

#include <gtest/gtest.h>

#include "common/pkg/protosupport/testing.h"

namespace norvak::protosupport {
namespace {

using testing::Unhex;

TEST(Wire, SizeVarint) {
  const struct {
    uint64_t v;
    size_t size;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {uint64_t{1} << 63, 10}, {~uint64_t{0}, 10}};
  for (const auto& c : cases) EXPECT_EQ(SizeVarint(c.v), c.size) << c.v;
}

TEST(Wire, Skip) {
  const struct {
    const char* hex;
    size_t length;  // when error is empty
    const char* error;
  } cases[] = {
      {"79 01 02 03 04 05 06 07 08", 9, ""},              // field 15, eight bytes
      {"7B 08 01 7C 00", 4, ""},                          // a group kept whole
      {"7D 01 02 03 04", 5, ""},                          // four bytes
      {"7A 02 61 62", 4, ""},                             // length-delimited
      {"7E", 0, "proto: illegal wireType 6"},
      {"7F", 0, "proto: illegal wireType 7"},
      {"7C", 0, "proto: unexpected end of group"},
      {"7B 08 01", 0, "unexpected EOF"},
      {"7A FF FF FF FF FF FF FF FF FF 01", 0, "proto: negative length found during unmarshaling"},
      {"78 FF FF FF FF FF FF FF FF FF FF 01", 0, "proto: integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    size_t length = 0;
    base::Error err = Skip(Unhex(c.hex), length);
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(length, c.length);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace norvak::protosupport
